// MinGW-w64 declares the COM support helper that the UnRAR library's
// Windows version check uses (through _bstr_t) but ships no library with
// it: the one function it needs, a narrow string as a new BSTR.
#include <comutil.h>

namespace _com_util {

BSTR WINAPI ConvertStringToBSTR(const char* text) {
  if (text == nullptr) return nullptr;
  int wide = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (wide <= 0) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(wide - 1));
  if (out != nullptr) MultiByteToWideChar(CP_ACP, 0, text, -1, out, wide);
  return out;
}

}  // namespace _com_util
