#include "core/config_lan.h"

#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/config_keys.h"
#include "core/text.h"

namespace {

// What one load reads, or what is in force.
struct LanSettings {
  IpAddress listen;
  SubnetRule rule;
  char written[kSettingCapacity];  // the allowedsubnet value as the file has it
};

// Guards published against the listener, which reads it while main reloads.
std::mutex lan_lock;
// 0.0.0.0 and everyone from process start: the reset leaves the rule alone.
LanSettings published = {IpAddress{AF_INET, {}}, SubnetRule{true, true, 0, {}}, ""};

LanSettings staged;
unsigned listen_line = 0;  // of the staged listenaddress; 0: the file has none

// The words of the reports, for a value of one entry or an entry of a list.
struct SubnetReportContext {
  unsigned line_number;
  bool single;
};

void report_entry(const char* entry, EntryReading how, void* context) {
  const SubnetReportContext& c = *static_cast<const SubnetReportContext*>(context);
  if (how == EntryReading::kPastBound) {
    report_problem("config_load(): line %u: allowedsubnet entry \"%s\" comes after the first %lu, "
                   "the most a list holds; it admits nobody.", c.line_number, entry,
                   static_cast<unsigned long>(kSubnetEntriesMax));
  } else if (c.single) {
    report_problem("config_load(): line %u: allowedsubnet \"%s\" is not an address, network/mask "
                   "or network/prefix length. Nobody is admitted.", c.line_number, entry);
  } else {
    report_problem("config_load(): line %u: allowedsubnet entry \"%s\" is not an address, "
                   "network/mask or network/prefix length; it admits nobody.", c.line_number,
                   entry);
  }
}

// The mask as the reports show it: dotted for IPv4, "/prefix" for IPv6.
void mask_text(const SubnetEntry& e, char* out, size_t capacity) {
  char text[kEntryTextCapacity];
  subnet_entry_text(e, text, sizeof text);
  const char* slash = strrchr(text, '/');
  if (slash == nullptr) slash = text + strlen(text);  // never so: the text has room
  copy_cut(out, capacity, e.net.family == AF_INET6 || *slash == '\0' ? slash : slash + 1);
}

// Read as written, and said: a mask with holes, a network with bits
// outside its mask, which admits nobody.
void report_odd_entries(const SubnetRule& rule, unsigned line_number) {
  for (size_t i = 0; i < rule.count; ++i) {
    const SubnetEntry& e = rule.entries[i];
    char mask[kEntryTextCapacity], net[kIpTextCapacity];
    mask_text(e, mask, sizeof mask);
    ip_address_text(e.net, net);
    if (!subnet_entry_contiguous(e))
      report_problem("config_load(): line %u: allowedsubnet mask %s is not contiguous.",
                     line_number, mask);
    if (!subnet_entry_inside_mask(e))
      report_problem("config_load(): line %u: allowedsubnet network %s has bits outside its "
                     "mask %s. %s", line_number, net, mask,
                     rule.single ? "Nobody is admitted." : "It admits nobody.");
  }
}

}  // namespace

void config_lan_stage_defaults() {
  std::lock_guard<std::mutex> hold(lan_lock);
  staged.listen = published.listen;
  staged.rule = SubnetRule{true, true, 0, {}};
  staged.written[0] = '\0';
  listen_line = 0;
}

bool config_lan_listen_line(const char* value, unsigned line_number, uint32_t* word) {
  listen_line = line_number;
  if (strchr(value, ':') == nullptr) {
    // inet_addr's forms, as the key always took them; its all-ones
    // address, 255.255.255.255 itself among them, counts as not found.
    *word = inet_addr(value);
    staged.listen = ip_address_v4(*word);
    return *word != INADDR_NONE;
  }
  *word = INADDR_NONE;
  IpAddress address{};
  if (!ip_address_parse(value, &address)) {
    staged.listen = ip_address_v4(INADDR_NONE);
    return false;
  }
  staged.listen = address;
  return true;
}

void config_lan_subnet_line(const char* value, unsigned line_number) {
  copy_cut(staged.written, sizeof staged.written, value);
  SubnetReportContext context{line_number, strpbrk(value, ",;") == nullptr};
  subnet_rule_parse(value, &staged.rule, report_entry, &context);
  report_odd_entries(staged.rule, line_number);
}

void config_lan_report() {
  const IpAddress& listen = staged.listen;
  if (listen.family != AF_INET6 || ip_address_is_loopback(listen) || !staged.rule.everyone) return;
  char shown[kIpTextCapacity];
  ip_address_text(listen, shown);
  report_problem("config_load(): line %u: listenaddress=%s without an allowedsubnet line admits "
                 "every client that reaches the port, every IPv6 address of the internet among "
                 "them; name the networks to serve in allowedsubnet (fd00::/8, 192.168.0.0/16).",
                 listen_line, shown);
}

void config_lan_publish() {
  std::lock_guard<std::mutex> hold(lan_lock);
  published = staged;
}

void config_lan_reset_listen() {
  std::lock_guard<std::mutex> hold(lan_lock);
  published.listen = ip_address_v4(0);
}

IpAddress config_listen_address() {
  std::lock_guard<std::mutex> hold(lan_lock);
  return published.listen;
}

bool config_subnet_admits(const IpAddress& client) {
  std::lock_guard<std::mutex> hold(lan_lock);
  return subnet_rule_admits(published.rule, client);
}

AllowedSubnet config_allowed_subnet() {
  std::lock_guard<std::mutex> hold(lan_lock);
  const SubnetRule& rule = published.rule;
  if (rule.everyone) return {0, 0};
  if (rule.count == 0 || rule.entries[0].net.family != AF_INET) return {INADDR_NONE, 0};
  uint32_t mask;
  memcpy(&mask, rule.entries[0].mask, sizeof mask);
  return {ip_address_word(rule.entries[0].net), mask};
}

void config_set_allowed_subnet(AllowedSubnet subnet) {
  std::lock_guard<std::mutex> hold(lan_lock);
  SubnetRule& rule = published.rule;
  rule = SubnetRule{};
  rule.single = true;
  if (subnet.net == INADDR_NONE) return;  // nobody
  rule.count = 1;
  rule.entries[0].net = ip_address_v4(subnet.net);
  memcpy(rule.entries[0].mask, &subnet.mask, sizeof subnet.mask);
  published.written[0] = '\0';
}

void config_subnet_shown(char* out, size_t capacity) {
  std::lock_guard<std::mutex> hold(lan_lock);
  const SubnetRule& rule = published.rule;
  if (rule.everyone) {
    copy_cut(out, capacity, "0.0.0.0/0.0.0.0");
  } else if (!rule.single) {
    copy_cut(out, capacity, published.written);
  } else if (rule.count == 0) {
    copy_cut(out, capacity, "255.255.255.255/0.0.0.0");
  } else {
    subnet_entry_text(rule.entries[0], out, capacity);
  }
}
