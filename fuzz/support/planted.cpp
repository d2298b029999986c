/*
 * Searches an input for the planted password, the pair of user and password, and that pair in
 * Base64, composing the last two on the first call.
 */
#include "fuzz/support/planted.h"

#include <cstring>

#include "core/text.h"
#include "fuzz/support/harness.h"
#include "mirror/httpget.h"

namespace {

char plain[kSettingCapacity];
char base64[kBase64Capacity];

}  // namespace

bool input_holds_credential(const uint8_t* data, size_t size) {
  // An empty plain means that neither form has been composed yet.
  if (plain[0] == '\0') {
    format_bounded(plain, sizeof plain, "%s:%s", kHarnessUser, kHarnessPassword);
    base64_encode(plain, strlen(plain), base64, sizeof base64);
  }
  for (const char* secret : {kHarnessPassword, static_cast<const char*>(plain),
                             static_cast<const char*>(base64)}) {
    if (memmem(data, size, secret, strlen(secret)) != nullptr) return true;
  }
  return false;
}
