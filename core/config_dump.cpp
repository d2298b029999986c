#include "core/config_dump.h"

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/config_lan.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

namespace {

// The proxy setting as the dump shows it: a password in front of the
// address ("user:password@host:port") is written as four asterisks,
// whatever its length.
void masked_proxy(char out[kSettingCapacity]) {
  const char* at = strrchr(config.proxy, '@');
  const char* colon = strchr(config.proxy, ':');
  if (at == nullptr || colon == nullptr || colon > at) {
    copy_cut(out, kSettingCapacity, config.proxy);
    return;
  }
  format_bounded(out, kSettingCapacity, "%.*s:****%s", static_cast<int>(colon - config.proxy),
                 config.proxy, at);
}

}  // namespace

void config_dump() {
  char schedule[kSettingCapacity] = "";
  size_t used = 0;
  for (const UpdateTime& slot : config.update_times) {
    if (slot.hour == kEmptySlot || slot.minute == kEmptySlot) continue;
    int n = snprintf(schedule + used, sizeof schedule - used, "%s%2.02lu:%2.02lu",
                     used > 0 ? "," : "", static_cast<unsigned long>(slot.hour),
                     static_cast<unsigned long>(slot.minute));
    if (n < 0 || static_cast<size_t>(n) >= sizeof schedule - used) break;
    used += static_cast<size_t>(n);
  }
  log_message(0, "LogLevel:  %s", config.loglevel.load() == 0 ? "errors only" : "debug info");
  log_message(0, "Logfile:   %s", log_path);
  log_message(0, "BasePath:  %s", config.basepath);
  log_message(0, "TempPath:  %s", config.temppath);
  // Like the proxy's, these lines come only with the keys' own values, so
  // a file without them dumps as it always did.
  if (config.statepath[0] != '\0') log_message(0, "StatePath: %s", config.statepath);
  if (config.mirrormode != kDefaultMirrorMode)
    log_message(0, "MirrorMode:%04o", static_cast<unsigned>(config.mirrormode));
  if (config.connections != kDefaultConnections)
    log_message(0, "Connections:%d", static_cast<int>(config.connections));
  if (config.ratelimit.count > 0) {
    char rates[kSettingCapacity];
    rate_table_format(config.ratelimit, rates, sizeof rates);
    log_message(0, "RateLimit: %s KiB/s", rates);
  }
  log_message(0, "User:      %s", config.user);
  log_message(0, "Updates:   %s", config.updates);
  log_message(0, "update.ver:%s", config.update_ver);
  log_message(0, "Server:    %s", config.startup_server);
  log_message(0, "User-Agent:%s", config.user_agent);
  log_message(0, "Ignore:    %s", config.ignorelist);
  // Numbers print as the unsigned 32-bit words they are on the wire.
  log_message(0, "Timeout:   %lu", static_cast<unsigned long>(static_cast<uint32_t>(config.httptimeout)));
  char proxy[kSettingCapacity];
  masked_proxy(proxy);
  if (proxy_enabled()) log_message(0, "Proxy:     %s", proxy);
  if (config.cafile[0] != '\0') log_message(0, "CAfile:    %s", config.cafile);
  log_message(0, "MaxLogSize:%luK", static_cast<unsigned long>(kMaxLogSize / 1024));
  char address[kIpBracketedCapacity];
  ip_address_shown(config_listen_address(), address);
  log_message(0, "WWW listen:%s:%lu", address,
              static_cast<unsigned long>(static_cast<uint32_t>(config.listenport.load())));
  char allowed[kSettingCapacity];
  config_subnet_shown(allowed, sizeof allowed);
  log_message(0, "WWW allow: %s", allowed);
  log_message(0, "Update times: %s", schedule);
}
