#include "core/config_paths.h"

#include <climits>
#include <cstring>

#include "core/config.h"
#include "core/platform.h"
#include "core/text.h"

namespace {

#ifdef _WIN32
constexpr bool kBackslashes = true;
#else
constexpr bool kBackslashes = false;
#endif

// Room for a resolved path and the part that does not exist yet.
constexpr size_t kResolvedCapacity = 2 * kSettingCapacity + 1;

bool exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// Cuts path at its last separator; a root ("/", "C:/") or a bare name
// gives what stands for it.
void to_parent(char* path) {
  char* last = nullptr;
  for (char* c = path; *c != '\0'; ++c) {
    if (is_path_separator(*c, kBackslashes)) last = c;
  }
  if (last == nullptr) {
    copy_cut(path, kResolvedCapacity, ".");
  } else if (last == path || (last == path + 2 && path[1] == ':')) {
    last[1] = '\0';
  } else {
    *last = '\0';
  }
}

bool is_root(const char* path) {
  return strcmp(path, ".") == 0 || (is_path_separator(path[0], kBackslashes) && path[1] == '\0') ||
         (path[0] != '\0' && path[1] == ':' && is_path_separator(path[2], kBackslashes) &&
          path[3] == '\0');
}

// The nearest existing directory at or above path into out; false when
// none is found (an unknown drive).
bool nearest_existing(const char* path, char out[kResolvedCapacity]) {
  copy_cut(out, kResolvedCapacity, path);
  while (!exists(out)) {
    if (is_root(out)) return false;
    to_parent(out);
  }
  return true;
}

// path resolved through its nearest existing parent, the rest appended as
// written, "/" between the parts, no "/" at its end but for a root's.
bool resolve_as_far_as_exists(const char* path, char out[kResolvedCapacity]) {
  char existing[kResolvedCapacity];
  if (!nearest_existing(path, existing)) return false;
  char resolved[PATH_MAX];
  if (!path_resolve(existing, resolved, sizeof resolved)) return false;
  const char* rest = path + strlen(existing);
  if (strcmp(existing, ".") == 0) rest = path;
  // ".." in what does not exist yet cannot be resolved: no judgement.
  if (has_dotdot_component(rest)) return false;
  if (!format_bounded(out, kResolvedCapacity, "%s/%s", resolved, rest)) return false;
  fold_slashes(out, kBackslashes);
  size_t n = strlen(out);
  while (n > 1 && out[n - 1] == '/' && out[n - 2] != ':') out[--n] = '\0';
  return true;
}

}  // namespace

bool on_different_file_systems(const char* a, const char* b) {
  char near_a[kResolvedCapacity];
  char near_b[kResolvedCapacity];
  bool same = true;
  return nearest_existing(a, near_a) && nearest_existing(b, near_b) &&
         same_file_system(near_a, near_b, &same) && !same;
}

bool path_inside(const char* inner, const char* outer) {
  char in[kResolvedCapacity];
  char out[kResolvedCapacity];
  if (!resolve_as_far_as_exists(inner, in) || !resolve_as_far_as_exists(outer, out)) return false;
  return path_within(in, out, kBackslashes);
}
