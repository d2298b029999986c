// The allowedsubnet rule read from its text and matched against clients of
// both families, IPv4 clients of a dual-stack socket among them, and the
// network an IPv6 client's share is counted under.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "core/ip_address.h"

namespace {

// A client as accept() on a dual-stack or an IPv4 socket gives it.
IpAddress peer(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') != std::string::npos) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
    six->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &six->sin6_addr), 1) << text;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&storage);
    four->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &four->sin_addr), 1) << text;
  }
  return ip_address_of_peer(storage);
}

void collect(const char* entry, EntryReading how, void* context) {
  auto* said = static_cast<std::vector<std::string>*>(context);
  said->push_back(std::string(how == EntryReading::kPastBound ? "past:" : "bad:") + entry);
}

}  // namespace

TEST(SubnetRule, ReadsEachFormAndAdmitsOnlyItsFamilysClients) {
  struct Case {
    const char* value;
    std::vector<std::string> unusable;  // what the report names
    std::vector<std::string> admitted;
    std::vector<std::string> refused;
  } cases[] = {
      {"192.168.1.0/255.255.255.0", {}, {"192.168.1.77"}, {"192.168.2.1", "::ffff:192.168.2.1"}},
      {"10.0.0.0/8", {}, {"10.200.3.4", "::ffff:10.1.2.3"}, {"11.0.0.1", "::a00:1"}},
      {"192.168.1.0/24", {}, {"192.168.1.9"}, {"192.168.2.9"}},
      {"10.1.0.0", {}, {"10.1.0.0"}, {"10.1.0.1"}},
      {"0.0.0.0/0", {}, {"8.8.8.8", "::ffff:1.2.3.4"}, {"::1", "2001:db8::1"}},
      {"::1", {}, {"::1"}, {"127.0.0.1", "::2"}},
      {"::1/128", {}, {"::1"}, {"::ffff:127.0.0.1"}},
      {"[::1]/128", {}, {"::1"}, {"::2"}},
      {"fd00::/8", {}, {"fd12:3456::1", "fdff:ffff::"}, {"fe80::1", "10.0.0.1", "::ffff:10.0.0.1"}},
      {"::/0", {}, {"::1", "2001:db8::1"}, {"127.0.0.1", "::ffff:127.0.0.1"}},
      // A mapped client is IPv4: an IPv6 entry of the mapped range matches nobody.
      {"::ffff:0:0/96", {}, {}, {"::ffff:127.0.0.1", "127.0.0.1"}},
      {" 10.0.0.0/8 ; fd00::/8,127.0.0.1 ", {}, {"10.9.9.9", "fd00::5", "127.0.0.1"},
       {"127.0.0.2", "fe80::1"}},
      {"10.0.0.0/8,,", {}, {"10.0.0.1"}, {"11.0.0.1"}},
      // One bad entry admits nobody; the others stand.
      {"10.0.0.0/8,fd00::/200,bad", {"bad:fd00::/200", "bad:bad"}, {"10.0.0.1"}, {"fd00::1"}},
      {"192.168.1.0/33", {"bad:192.168.1.0/33"}, {}, {"192.168.1.1"}},
      {"fd00::/ffff::", {"bad:fd00::/ffff::"}, {}, {"fd00::1"}},
      {"192.168.1.0 255.255.255.0", {"bad:192.168.1.0 255.255.255.0"}, {}, {"192.168.1.0"}},
      {"10.0.0.0/", {"bad:10.0.0.0/"}, {}, {"10.0.0.1"}},
      {"", {"bad:"}, {}, {"10.0.0.1", "::1"}},
      {",;", {"bad:,;"}, {}, {"10.0.0.1", "::1"}},
      // Bits outside the mask admit nobody, in both families.
      {"192.168.1.7/255.255.255.0", {}, {}, {"192.168.1.7"}},
      {"fd00::1/8", {}, {}, {"fd00::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SubnetRule rule{};
    std::vector<std::string> said;
    EXPECT_EQ(subnet_rule_parse(c.value, &rule, collect, &said), c.unusable.empty());
    EXPECT_EQ(said, c.unusable);
    EXPECT_FALSE(rule.everyone);
    for (const std::string& a : c.admitted) EXPECT_TRUE(subnet_rule_admits(rule, peer(a))) << a;
    for (const std::string& a : c.refused) EXPECT_FALSE(subnet_rule_admits(rule, peer(a))) << a;
  }
}

TEST(SubnetRule, ListBeyondItsBoundAdmitsNoneOfTheEntriesPastIt) {
  std::string value;
  for (size_t i = 0; i <= kSubnetEntriesMax; ++i)
    value += (i > 0 ? "," : "") + std::string("10.0.") + std::to_string(i) + ".0/24";
  SubnetRule rule{};
  std::vector<std::string> said;
  EXPECT_FALSE(subnet_rule_parse(value.c_str(), &rule, collect, &said));
  std::string last = "10.0." + std::to_string(kSubnetEntriesMax) + ".0/24";
  EXPECT_EQ(said, std::vector<std::string>{"past:" + last});
  EXPECT_TRUE(subnet_rule_admits(rule, peer("10.0.0.1")));
  EXPECT_FALSE(subnet_rule_admits(rule, peer("10.0." + std::to_string(kSubnetEntriesMax) + ".1")));
}

TEST(ClientAddress, MappedClientsAreIpv4AndIpv6SharesAreCountedBySlash64) {
  char text[kIpTextCapacity];
  ip_address_text(peer("::ffff:127.0.0.1"), text);
  EXPECT_STREQ(text, "127.0.0.1");
  ip_address_text(peer("2001:0db8:0000:0000:0000:0000:0000:0001"), text);
  EXPECT_STREQ(text, "2001:db8::1");

  auto same_share = [](const char* a, const char* b) {
    return share_key_equal(share_key_of(peer(a)), share_key_of(peer(b)));
  };
  EXPECT_TRUE(same_share("2001:db8:1:2::a", "2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_FALSE(same_share("2001:db8:1:2::a", "2001:db8:1:3::a"));
  EXPECT_TRUE(same_share("10.0.0.1", "::ffff:10.0.0.1"));
  EXPECT_FALSE(same_share("10.0.0.1", "10.0.0.2"));
  // An IPv4 address and an IPv6 network whose bits read alike are apart.
  EXPECT_FALSE(same_share("10.0.0.1", "0:0:a00:1::5"));
}
