// The channel pass, run in-process against Debian's nginx serving a
// scripted upstream tree: which files a pass requests, where it puts them,
// what it logs, and when it installs the new index. The passes against
// the scripted upstream, which misbehaves on cue, are in
// sync_scripted_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/index.h"
#include "mirror/sync.h"
#include "support/nginx.h"
#include "support/rar_fixtures.h"
#include "support/support.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

// Ends every line with CR LF, the last one included, so text built from several calls can be
// joined directly. It adds no blank line; a caller that wants one between sections appends its own
// "\r\n". An empty list gives an empty string.
std::string crlf(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Fixture for passes against a real nginx: serve() fills the upstream tree, put_local() fills the
// mirror, and after sync_channel() a test looks at the mirror, the access log and the program's
// log. requests(), requested_paths() and messages() return only what is new since the last call,
// so a test calls them once before the pass to discard older entries. requests() and
// requested_paths() share one position, so calling either uses up the entries for both.
class Pass : public ::testing::Test {
 protected:
  // The order matters: the upstream directory is made before nginx is started on it, and
  // configure() needs nginx_->url(). A fatal failure here keeps the test body from running, so
  // tests need not check the server again.
  void SetUp() override {
    make_dir(upstream_);
    nginx_ = std::make_unique<Nginx>(dir_ / "nginx", upstream_);
    ASSERT_TRUE(nginx_->started()) << read_file(dir_ / "nginx/error.log");
    use_exe_dir(dir_.path());
    configure("");
    log_start(dir_.path().c_str());
  }

  // vestrel.conf with startup_server at nginx; extra lines win.
  void configure(const std::string& extra) {
    write_file(dir_ / "vestrel.conf",
               minimal_config(dir_.path(), "startup_server=" + nginx_->url() + "\n" + extra));
    // A failed ASSERT returns from configure() only. The test is marked as failed, but its body
    // goes on after the call.
    ASSERT_EQ(config_load(), 0);
  }

  // The path has no leading slash and is relative to the server's root, not to a channel:
  // "daily/a.bin" belongs to channel daily, while "shared/mod7.bin" lies beside it. Parent
  // directories are made as needed, so a path may be of any depth.
  void serve(const std::string& path, const std::string& content) {
    std::string full = upstream_ + "/" + path;
    make_dir(std::filesystem::path(full).parent_path());
    write_file(full, content);
  }

  std::string mirror(const std::string& path) const { return dir_ / ("mirror/" + path); }
  std::string temp(const std::string& path) const { return dir_ / ("tmp/" + path); }

  void put_local(const std::string& path, const std::string& content) {
    make_dir(std::filesystem::path(mirror(path)).parent_path());
    write_file(mirror(path), content);
  }

  // The requests nginx saw since the last call, as "/daily/a.bin 200".
  Lines requests() {
    Lines all = split_lines(nginx_->access_log(), "\n");
    Lines fresh;
    // Cuts the first four characters, the length of "GET ", which leaves the path and the status.
    // A line shorter than four characters would make substr throw.
    for (size_t i = requests_seen_; i < all.size(); ++i) fresh.push_back(all[i].substr(4));
    requests_seen_ = all.size();
    return fresh;
  }

  // Paths requested since the last call, status left off, sorted.
  Lines requested_paths() {
    Lines paths;
    for (const std::string& r : requests()) paths.push_back(r.substr(0, r.find(' ')));
    // Downloads may overlap, so the order of the requests is not fixed. Sorting makes the result
    // comparable, and it obliges each test to write its expected list in sorted order too.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // The log's messages since the last call, without time stamps and
  // without httpget's own traces.
  Lines messages() {
    Lines all = log_messages(read_file(dir_ / "vestrel.log"));
    Lines fresh;
    for (size_t i = messages_seen_; i < all.size(); ++i) {
      const std::string& m = all[i];
      // The skipped lines still count towards messages_seen_, because i runs over the unfiltered
      // log. Counting only the returned messages would set the position too low, and the next call
      // would return old messages again.
      if (m.rfind("httpget(", 0) == 0 || m.rfind("length=", 0) == 0) continue;
      fresh.push_back(m);
    }
    messages_seen_ = all.size();
    return fresh;
  }

  std::string url(const std::string& path) const { return nginx_->url() + path; }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. Members are destroyed in reverse
  // order, which also ends nginx_ before the directory it serves from.
  std::string upstream_ = dir_ / "upstream";
  std::unique_ptr<Nginx> nginx_;
  size_t requests_seen_ = 0;
  size_t messages_seen_ = 0;
};

}  // namespace

// One section for each decision of the walk. INFO names no file and leaves no message; ENGINE is
// unchanged and has its 900 bytes; MODULE7 goes from version 5 to 6 and from 200 to 240 bytes;
// LANG_FR falls under the ignore entry LANG_; TOOLS is new; EXPIRE has its list fetched. With
// connections=1 the messages must come in exactly the order of the sections.
TEST_F(Pass, WorkedExampleFetchesWhatChangedAndLogsEachDecision) {
  // One download at a time: the log follows the walk line by line.
  configure("ignorelist=LANG_;beta\nconnections=1\n");
  put_local("daily/update.ver", crlf({"[INFO]", "serial=17", "[ENGINE]", "version=41", "file=engine.bin",
                                      "size=900", "[MODULE7]", "version=5", "file=/shared/mod7.bin",
                                      "size=200", "[LANG_FR]", "file=lang_fr.bin", "size=50"}));
  // The same length as the upstream copy but a different letter, so a needless download would show
  // in the content although the size agrees.
  put_local("daily/engine.bin", std::string(900, 'e'));
  std::string index = crlf({"[INFO]", "serial=18", "[ENGINE]", "version=41", "file=engine.bin",
                            "size=900", "[MODULE7]", "version=6", "file=/shared/mod7.bin", "size=240",
                            "[LANG_FR]", "file=lang_fr.bin", "size=50", "[TOOLS]", "file=tools.bin",
                            "size=300", "[EXPIRE]", "ExpireList=expired.lst"});
  serve("daily/update.ver", index);
  serve("daily/engine.bin", std::string(900, 'E'));
  serve("shared/mod7.bin", std::string(240, 'm'));
  serve("daily/lang_fr.bin", std::string(50, 'l'));
  serve("daily/tools.bin", std::string(300, 't'));
  serve("daily/expired.lst", "expired 1 2\n");
  // Moves the log position past everything written during setup, so the comparison below sees this
  // pass alone.
  messages();

  sync_channel("daily");

  EXPECT_EQ(messages(), (Lines{
                            url("/daily/update.ver") + " downloaded (" + std::to_string(index.size()) + ").",
                            "engine.bin: is up-to-date.",
                            url("/shared/mod7.bin") + " downloaded (240).",
                            "LANG_FR: ignored",
                            url("/daily/tools.bin") + " downloaded (300).",
                            "ExpireList=[expired.lst]",
                            url("/daily/expired.lst") + " downloaded (12).",
                        }));
  EXPECT_EQ(read_file(mirror("daily/engine.bin")), std::string(900, 'e')) << "left alone";
  EXPECT_EQ(read_file(mirror("shared/mod7.bin")), std::string(240, 'm'));
  EXPECT_EQ(read_file(mirror("daily/tools.bin")), std::string(300, 't'));
  EXPECT_EQ(read_file(mirror("daily/expired.lst")), "expired 1 2\n");
  EXPECT_FALSE(file_exists(mirror("daily/lang_fr.bin")));
  EXPECT_EQ(read_file(mirror("daily/update.ver")), index);
  EXPECT_FALSE(file_exists(temp("update.ver"))) << "moved, not copied";
}

TEST_F(Pass, IgnoreListEntriesArePrefixesInAnyCase) {
  std::string long_name(200, 'N');
  std::string pieces(126, 'q');  // a 129-character entry: 126 q's, then "EXP"
  serve("daily/update.ver", crlf({"[LANG_FR]", "[lang_de]", "[beta1]", "[ b]", "[b]", "[a]", "[EXPIRE]",
                                  "ExpireList=gone.lst", "[" + pieces + "z]", "[" + long_name + "]",
                                  "k=v"}));
  // The message shows 125 characters of a name.
  std::string shown_pieces = pieces.substr(0, 125);
  // The names as the log shows them, cut to 125 characters: the name of 126 q's and a z appears as
  // 125 q's, and the one of 200 N's as 125 N's.
  Lines every = {"LANG_FR", "lang_de", "beta1", " b", "b", "a", "EXPIRE", shown_pieces, long_name.substr(0, 125)};
  // What the rows pin down: comma and semicolon both separate entries, and spaces count, so "a, b"
  // ignores "a" and " b" but not "b". An empty entry before or between separators is a prefix of
  // every name, so "x,,y" and ";a" ignore all sections, while the trailing comma of "a," adds no
  // such entry. The 129-character entry works in pieces: its q's match the long q name, and the
  // EXP left over matches EXPIRE.
  struct Case {
    std::string list;
    Lines ignored;
  } cases[] = {
      {"", {}},
      {"LANG_;beta", {"LANG_FR", "lang_de", "beta1"}},
      {"a, b", {" b", "a"}},
      {"a,", {"a"}},
      {"expire", {"EXPIRE"}},
      {pieces + "EXP", {"EXPIRE", shown_pieces}},
      {"x,,y", every},
      {";a", every},
  };
  for (const Case& c : cases) {
    copy_cut(config.ignorelist, sizeof config.ignorelist, c.list.c_str());
    messages();
    sync_channel("daily");
    Lines ignored;
    for (const std::string& m : messages()) {
      // The suffix ": ignored" is 9 characters long, and the size must exceed that so that a name
      // remains: "a: ignored" has 10 characters and yields "a". Other messages of the pass are
      // passed over.
      if (m.size() > 9 && m.compare(m.size() - 9, 9, ": ignored") == 0) ignored.push_back(m.substr(0, m.size() - 9));
    }
    std::sort(ignored.begin(), ignored.end());
    Lines expected = c.ignored;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ignored, expected) << "ignorelist \"" << c.list << '"';
  }
}

// A section whose name starts with "expire", in any case, has only its ExpireList read, and that
// list is fetched on every pass with no up-to-date check. A file= line in such a section is not
// followed. [Expir] is one letter short, so it is an ordinary section: its file= counts and its
// ExpireList does not.
TEST_F(Pass, ExpireSectionsFetchTheirListOnEveryPass) {
  serve("daily/update.ver", crlf({"[expire_old]", "ExpireList=old.lst", "[EXPIRE]", "ExpireList=/top.lst",
                                  "file=not_read.bin", "[ExpireData]", "file=also_not.bin", "[Expir]",
                                  "ExpireList=not_expire.lst", "file=expir.bin", "size=5"}));
  for (const char* name : {"daily/old.lst", "top.lst", "daily/not_read.bin", "daily/also_not.bin",
                           "daily/not_expire.lst"}) {
    serve(name, "list\n");
  }
  // Five bytes, as the size=5 of [Expir] says, so the second pass finds the file up to date and
  // asks only for the index and the two lists.
  serve("daily/expir.bin", "12345");
  for (int pass = 1; pass <= 2; ++pass) {
    sync_channel("daily");
    Lines expected = {"/daily/old.lst", "/daily/update.ver", "/top.lst"};
    // Goes to the front because "/daily/expir.bin" sorts before "/daily/old.lst", which keeps the
    // list in the order of requested_paths().
    if (pass == 1) expected.insert(expected.begin(), "/daily/expir.bin");
    EXPECT_EQ(requested_paths(), expected) << "pass " << pass;
  }
  EXPECT_EQ(read_file(mirror("top.lst")), "list\n");
  EXPECT_EQ(read_file(mirror("daily/old.lst")), "list\n");
}

// Each row is one section with a local file and the decision it must lead to. A file is left alone
// only if the section's text equals the stored one, line ends aside, and the local length equals
// the number read from size=. A missing size counts as 0, so only an empty file matches. A size of
// 29 zeros and a 5 is 30 characters and reads as 5; one more zero makes it read as 0, and the
// 5-byte file is fetched.
TEST_F(Pass, UpToDateMeansSameSectionTextAndLengthOfSize) {
  struct Case {
    const char* what;
    Lines section;      // stored with CR LF ends, sent anew with LF ends
    Lines changed;      // the new index's section instead, when not empty
    const char* local;  // the mirror file, relative to basepath
    long local_size;    // -1: missing
    const char* path;   // what a fetch requests
    bool fetched;
  } cases[] = {
      {"equal, right length", {"[A]", "file=a.bin", "size=5"}, {}, "daily/a.bin", 5, "/daily/a.bin", false},
      {"equal, wrong length", {"[B]", "file=b.bin", "size=5"}, {}, "daily/b.bin", 4, "/daily/b.bin", true},
      {"equal, missing", {"[C]", "file=c.bin", "size=5"}, {}, "daily/c.bin", -1, "/daily/c.bin", true},
      {"changed text", {"[D]", "version=1", "file=d.bin", "size=5"}, {"[D]", "version=2", "file=d.bin", "size=5"},
       "daily/d.bin", 5, "/daily/d.bin", true},
      {"no size, empty", {"[E]", "file=e.bin"}, {}, "daily/e.bin", 0, "/daily/e.bin", false},
      {"no size, not empty", {"[F]", "file=f.bin"}, {}, "daily/f.bin", 3, "/daily/f.bin", true},
      {"size with sign and tail", {"[G]", "file=g.bin", "size= +5 bytes"}, {}, "daily/g.bin", 5, "/daily/g.bin", false},
      {"size of 30 characters", {"[H]", "file=h.bin", "size=" + std::string(29, '0') + "5"}, {}, "daily/h.bin", 5,
       "/daily/h.bin", false},
      {"size of 31 characters reads as 0", {"[I]", "file=i.bin", "size=" + std::string(30, '0') + "5"}, {},
       "daily/i.bin", 5, "/daily/i.bin", true},
      {"name from the root", {"[J]", "file=/shared/j.bin", "size=5"}, {}, "shared/j.bin", 5, "/shared/j.bin", false},
      {"name from the root, missing", {"[K]", "file=/shared/k.bin", "size=5"}, {}, "daily/shared/k.bin", 5,
       "/shared/k.bin", true},
      {"subdirectory", {"[M]", "file=sub\\m.bin", "size=5"}, {}, "daily/sub/m.bin", 5, "/daily/sub/m.bin", false},
  };
  std::string stored, fresh;
  for (const Case& c : cases) {
    stored += crlf(c.section) + "\r\n";
    // Sends the changed section if the row has one, else the stored section again. Only row D has
    // one, with version=2 in place of version=1. The LF ends here against CR LF in the stored text
    // show that a difference in line ends alone does not count as a change.
    for (const std::string& line : c.changed.empty() ? c.section : c.changed) fresh += line + "\n";
    fresh += "\n";
    // A local_size of 0 still creates an empty file; only -1 leaves it missing. Row K puts its
    // file under daily/shared, though a name with a leading slash is looked up from basepath, so
    // shared/k.bin counts as missing.
    if (c.local_size >= 0) put_local(c.local, std::string(c.local_size, 'x'));
    // Served for every row, also where no fetch is expected. substr(1) drops the leading slash,
    // since serve() takes a path relative to the root.
    serve(std::string(c.path).substr(1), "fresh");
  }
  // The last section loses its blank line: it counts as changed.
  stored += crlf({"[L]", "file=l.bin", "size=5"}) + "\r\n";
  fresh += "[L]\nfile=l.bin\nsize=5\n";
  put_local("daily/l.bin", "12345");
  serve("daily/l.bin", "fresh");
  put_local("daily/update.ver", stored);
  serve("daily/update.ver", fresh);

  sync_channel("daily");

  Lines requested = requested_paths();
  auto was_requested = [&](const std::string& path) {
    return std::find(requested.begin(), requested.end(), path) != requested.end();
  };
  for (const Case& c : cases) EXPECT_EQ(was_requested(c.path), c.fetched) << c.what;
  EXPECT_TRUE(was_requested("/daily/l.bin")) << "trailing blank line dropped";
  EXPECT_EQ(read_file(mirror("daily/b.bin")), "fresh") << "replaced whole";
  EXPECT_EQ(read_file(mirror("daily/update.ver")), fresh);
}

// Comment lines of 100 bytes and less, size bytes in all.
std::string comment_lines(size_t size) {
  std::string text;
  while (size > 0) {
    // Full lines of 100 bytes come first and the rest makes a shorter last line: 250 gives lines
    // of 100, 100 and 50 bytes, each counting its newline. A rest of 1 gives a bare newline.
    size_t line = std::min<size_t>(size, 100);
    text += std::string(line - 1, '#') + "\n";
    size -= line;
  }
  return text;
}

// The largest index that is used has kIndexCapacity - 2 bytes; one byte more is refused, and the
// stored index stays. Each size gets a channel of its own, so no row finds a mirror that an
// earlier row changed.
TEST_F(Pass, NewIndexIsUsedUpToItsBoundOf16MiB) {
  struct Case {
    size_t size;
    bool used;
  } cases[] = {{100 * 1024, true}, {kIndexCapacity - 2, true}, {kIndexCapacity - 1, false}};
  for (const Case& c : cases) {
    std::string channel = "c" + std::to_string(c.size);
    // 17 bytes, so the padding below is c.size - 17 and the file is exactly c.size bytes long. A
    // row with a size below 17 would wrap the unsigned subtraction.
    std::string body = "[A]\r\nfile=a.bin\r\n";
    // Comments before the first section pad the file.
    std::string index = comment_lines(c.size - body.size()) + body;
    serve(channel + "/update.ver", index);
    serve(channel + "/a.bin", "a");
    put_local(channel + "/update.ver", "[OLD]\r\n");
    requests();

    sync_channel(channel.c_str());

    Lines expected = {"/" + channel + "/update.ver"};
    if (c.used) expected.insert(expected.begin(), "/" + channel + "/a.bin");
    EXPECT_EQ(requested_paths(), expected) << c.size << " bytes";
    // Compares inside EXPECT_TRUE, so a failure prints only the size and not two strings of up to
    // 16 MiB.
    EXPECT_TRUE(read_file(mirror(channel + "/update.ver")) == (c.used ? index : "[OLD]\r\n")) << c.size << " bytes";
    EXPECT_EQ(file_exists(temp("update.ver")), !c.used) << "an unused download stays, " << c.size << " bytes";
  }
}

TEST_F(Pass, LargeIndexOfManySectionsPassesInSeconds) {
  // 20,000 sections, 4 MiB, each found unchanged in the stored index: a
  // search that walked the stored index for every section took hours.
  std::string index;
  for (int i = 0; i < 20000; ++i) {
    // A section with a five-digit number is 222 bytes long: 10 for the header, 15 for version, 12
    // for file, 8 for size and 177 for the note. 4 MiB over 20,000 sections needs about 210 bytes
    // each, so shortening the note can fail the assertion below.
    index += "[S" + std::to_string(i) + "]\r\nversion=" + std::to_string(i) + "\r\nfile=a.bin\r\nsize=1\r\nnote=" +
             std::string(170, 'n') + "\r\n";
  }
  ASSERT_GT(index.size(), 4u * 1024 * 1024);
  serve("big/update.ver", index);
  put_local("big/update.ver", index);
  // All sections name this one file, so a single local byte makes each of them up to date. The log
  // must then hold 20,000 such messages while nginx sees one request.
  put_local("big/a.bin", "a");
  requests();
  auto start = std::chrono::steady_clock::now();

  sync_channel("big");

  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  EXPECT_EQ(requested_paths(), Lines{"/big/update.ver"});
  EXPECT_EQ(count_of(read_file(dir_ / "vestrel.log"), "a.bin: is up-to-date."), 20000);
}

TEST_F(Pass, HostileIndexesNeverReachOutsideTheTrees) {
  std::string long_value(kNameValueCapacity - 1, 'v');
  // Channel h12: the mirror holds a file a.bin, and the index lists names
  // below it.
  std::string below_a;
  Lines below_a_requested;
  for (int i = 0; i < 5; ++i) {
    below_a += "[B" + std::to_string(i) + "]\r\nfile=a.bin/" + std::to_string(i) + "\r\n";
    below_a_requested.push_back("a.bin/" + std::to_string(i));
    serve("h12/a.bin/" + std::to_string(i), "below");
  }
  put_local("h12/a.bin", "a file");
  auto start = std::chrono::steady_clock::now();
  // Each row gives an index, the files it may cause to be requested and whether it is installed.
  // Without a complete header at the start nothing is fetched or installed. Later damage only ends
  // the walk: a.bin before the over-long section is fetched, b.bin after it is not, and the index
  // is installed all the same. A [ inside a value starts a new section, so file=a[1].bin asks for
  // "a". Names with two dots are skipped one by one, and the walk reaches d.bin.
  struct Case {
    const char* what;
    std::string index;
    Lines requested;  // besides the index itself
    bool installed;
  } cases[] = {
      {"no sections", "file=a.bin\r\nsize=1\r\n", {}, false},
      {"a portal's page", "<html><body>Please log in</body></html>\r\n", {}, false},
      {"[ without ] first", "[A\r\nfile=a.bin\r\n", {}, false},
      {"[ without ] in a value", "[A]\r\nfile=a.bin\r\n[B]\r\nx=[C\r\nfile=b.bin\r\n", {"a.bin"}, true},
      {"over-long section ends the walk",
       "[A]\r\nfile=a.bin\r\n[LONG]\r\nk=" + std::string(kSectionCapacity, 'x') + "\r\n[B]\r\nfile=b.bin\r\n",
       {"a.bin"}, true},
      {"[ inside a value", "[A]\r\nfile=a[1].bin\r\nsize=3\r\n[B]\r\nfile=b.bin\r\n", {"a", "b.bin"}, true},
      {"two dots are refused, the walk goes on",
       "[A]\r\nfile=../a.bin\r\n[B]\r\nfile=x/../../b.bin\r\n[C]\r\nfile=..\\c.bin\r\n"
       "[Expire]\r\nExpireList=../e.lst\r\n[D]\r\nfile=d.bin\r\n",
       {"d.bin"}, true},
      {"absolute names stay under basepath", "[A]\r\nfile=/etc/abs.bin\r\n", {"/etc/abs.bin"}, true},
      {"2,047-character value is absent", "[A]\r\nfile=" + long_value + "\r\n[B]\r\nfile=b.bin\r\n", {"b.bin"}, true},
      {"missing upstream file", "[A]\r\nfile=none.bin\r\n[B]\r\nfile=b.bin\r\n", {"b.bin", "none.bin"}, true},
      {"binary bytes", "[\x01\xff]\r\nfile=b.bin\r\n[\x80]\x7f\r\n[C]\r\nfile=c.bin\r\n", {"b.bin", "c.bin"}, true},
      // Its temporary path would be temppath itself: nothing is stored, and
      // the downloaded index stays there to be installed.
      {"a name ending in / names no file", "[A]\r\nfile=dir/\r\n[B]\r\nfile=dir\\\r\n[C]\r\nfile=c.bin\r\n",
       {"c.bin"}, true},
      // Each placement below a file fails at once instead of retrying for 20 s.
      {"names below a file", below_a, below_a_requested, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string channel = "h" + std::to_string(++n);
    serve(channel + "/update.ver", c.index);
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "a"}) serve(channel + "/" + name, "data");
    serve("etc/abs.bin", "abs");
    requests();

    sync_channel(channel.c_str());

    Lines expected;
    // A name with a leading slash is already the whole request path, like "/etc/abs.bin"; any
    // other is below the channel, so "d.bin" of channel h7 becomes "/h7/d.bin". The index is added
    // last, hence the sort that follows.
    for (const std::string& r : c.requested) expected.push_back(r[0] == '/' ? r : "/" + channel + "/" + r);
    expected.push_back("/" + channel + "/update.ver");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requested_paths(), expected) << c.what;
    // Compares two truth values: a row with installed false passes only if the mirror does not
    // hold the row's index.
    EXPECT_EQ(read_file(mirror(channel + "/update.ver")) == c.index, c.installed) << c.what;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Everything written lies under mirror/ or tmp/.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // Cuts the directory and the slash after it, which leaves a path relative to the test's
    // directory.
    std::string path = entry.path().string().substr(dir_.path().size() + 1);
    // Besides the two trees this admits what the test itself sets up (upstream, nginx, the
    // configuration), the log, and the lists of files to fetch again, which a failed download such
    // as none.bin leaves beside them.
    bool allowed = path.rfind("mirror", 0) == 0 || path.rfind("tmp", 0) == 0 || path.rfind("upstream", 0) == 0 ||
                   path.rfind("nginx", 0) == 0 || path == "vestrel.conf" || path == "vestrel.log" ||
                   path.rfind("vestrel.refetch-", 0) == 0;
    EXPECT_TRUE(allowed) << "written outside the trees: " << path;
  }
  EXPECT_EQ(read_file(mirror("etc/abs.bin")), "abs");
}

TEST_F(Pass, PackedIndexIsTheOnlyFileItsArchiveLeavesInTemppath) {
  // Beside the index: 32 MiB of zeros packed into a few KiB, a directory
  // named like the index below another, and a file named like a listed one.
  std::string packing = dir_ / "packing";
  std::string index = crlf({"[A]", "file=a.bin", "size=1"});
  make_dir(packing + "/zeros");
  make_dir(packing + "/sub/update.ver");
  write_file(packing + "/zeros/zeros.bin", std::string(32 << 20, '\0'));
  write_file(packing + "/update.ver", index);
  write_file(packing + "/a.bin", "packed, not fetched");
  ASSERT_TRUE(make_rar(packing, "packed.rar", {"zeros/zeros.bin", "sub/update.ver", "update.ver", "a.bin"},
                       {"-m5", "-md1m"}));
  serve("daily/update.ver", read_file(packing + "/packed.rar"));
  serve("daily/a.bin", "a");

  sync_channel("daily");

  EXPECT_EQ(read_file(mirror("daily/update.ver")), index);
  EXPECT_EQ(read_file(mirror("daily/a.bin")), "a");
  // temp("") is temppath itself. The walk is recursive, so leftover directories such as zeros or
  // sub are reported as well as files. Nothing may remain, not even the index, which has been
  // moved to the mirror.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp(""))) {
    ADD_FAILURE() << "left in temppath: " << entry.path();
  }
}

TEST_F(Pass, ListedNamesLikeTheIndexArePlacedAndTheIndexIsInstalledWhole) {
  std::string index = crlf({"[A]", "file=sub/update.ver", "size=3", "[B]", "file=update.ver", "[Expire]",
                            "ExpireList=update.ver", "[C]", "file=c.bin", "size=1"});
  serve("daily/update.ver", index);
  serve("daily/sub/update.ver", "sub");
  serve("daily/c.bin", "c");
  auto start = std::chrono::steady_clock::now();
  for (int pass = 1; pass <= 2; ++pass) {
    messages();
    sync_channel("daily");
    EXPECT_EQ(read_file(mirror("daily/update.ver")), index) << "pass " << pass;
    EXPECT_EQ(read_file(mirror("daily/sub/update.ver")), "sub") << "pass " << pass;
    EXPECT_EQ(read_file(mirror("daily/c.bin")), "c") << "pass " << pass;
    for (const std::string& m : messages()) EXPECT_EQ(m.find("failed"), std::string::npos) << m;
  }
  // B has no size, so the index in its place is never up to date; A and C are.
  EXPECT_EQ(requested_paths().size(), 2u * 5u - 2u);
  // The install used to retry for 20 s on every pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(Pass, IndexThatCannotBeUsedIsReportedAndTheStoredOneStays) {
  std::string packing = dir_ / "packing";
  // Packs files (a name ending in "/" is a directory) into an archive
  // served as the channel's index.
  auto serve_packed = [&](const std::string& channel, const std::vector<std::pair<std::string, std::string>>& files) {
    // Starts each archive from an empty directory, so no file of the previous one can end up in
    // it.
    std::filesystem::remove_all(packing);
    make_dir(packing);
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
      if (name.back() == '/') {
        make_dir(packing + "/" + name);
      } else {
        make_dir(std::filesystem::path(packing + "/" + name).parent_path());
        write_file(packing + "/" + name, content);
      }
      names.push_back(name.back() == '/' ? name.substr(0, name.size() - 1) : name);
    }
    ASSERT_TRUE(make_rar(packing, "packed.rar", names, {"-m0"}));
    serve(channel + "/update.ver", read_file(packing + "/packed.rar"));
  };
  std::string tmp_index = temp("update.ver");
  // serve_bad puts the unusable index in place for the channel it is given, and message is the one
  // log line that must result. Line numbers in the messages count from 1. The size row joins the 4
  // bytes of "[A]\n" to kIndexCapacity - 5 bytes of comments, which makes the 16777215 that its
  // message names. The NUL row passes the length 17 to the string, because without it the text
  // would end at the NUL.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> serve_bad;
    std::string message;
  } cases[] = {
      {"a portal's page", [&](const std::string& ch) { serve(ch + "/update.ver", "<html>Log in</html>"); },
       "sync_channel(): " + tmp_index + " holds no section, the stored index stays."},
      {"an archive without the index", [&](const std::string& ch) { serve_packed(ch, {{"other.ver", "[A]"}}); },
       "sync_channel(): the archive holds no update.ver, the stored index stays."},
      {"an empty index in an archive", [&](const std::string& ch) { serve_packed(ch, {{"update.ver", ""}}); },
       "sync_channel(): " + tmp_index + " is empty, the stored index stays."},
      // The library dies on this archive; the pass must not.
      {"an archive that crashes the archive library",
       [&](const std::string& ch) {
         serve(ch + "/update.ver",
               read_file(std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/rar_library_crash.rar"));
       },
       "unpacker: the archive library ended by signal 11 on " + temp("$tempf$") + "."},
      {"16 MiB less one byte",
       [&](const std::string& ch) { serve(ch + "/update.ver", "[A]\n" + comment_lines(kIndexCapacity - 5)); },
       "sync_channel(): " + tmp_index + " holds 16777215 bytes or more, the stored index stays."},
      {"a page whose script holds a section",
       [&](const std::string& ch) {
         serve(ch + "/update.ver", "<html>\n<script>var v=[\"a\",\"b\"];</script>\n</html>\n");
       },
       "sync_channel(): " + tmp_index + " is no index (line 1: no section header before it), the stored index stays."},
      {"a page after a header",
       [&](const std::string& ch) { serve(ch + "/update.ver", "[A]\r\nfile=a.bin\r\n\r\n<p>[x]</p>\r\n"); },
       "sync_channel(): " + tmp_index +
           " is no index (line 4: neither a section header, a key=value line nor a comment), the stored index "
           "stays."},
      {"a NUL byte",
       [&](const std::string& ch) { serve(ch + "/update.ver", std::string("[A]\nfile=a.bin\n\0\n", 17)); },
       "sync_channel(): " + tmp_index + " is no index (line 3: a NUL byte), the stored index stays."},
      {"a section only inside a comment",
       [&](const std::string& ch) { serve(ch + "/update.ver", "; see [A]\n\n# and [B]\n"); },
       "sync_channel(): " + tmp_index + " is no index (line 3: no section header up to there), the stored index "
                                         "stays."},
  };
  std::string stored = "[OLD]\r\nfile=old.bin\r\nsize=3\r\n";
  // OLD has the same text as in the stored index, and old.bin has its 3 bytes, so only NEW needs
  // fetching. A request for old.bin would mean that the refused index had disturbed the stored
  // one.
  std::string good = "[OLD]\r\nfile=old.bin\r\nsize=3\r\n[NEW]\r\nfile=new.bin\r\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string channel = "u" + std::to_string(++n);
    put_local(channel + "/update.ver", stored);
    put_local(channel + "/old.bin", "old");
    serve(channel + "/new.bin", "new");
    c.serve_bad(channel);
    requests();
    messages();

    sync_channel(channel.c_str());
    // Searches the whole log, not only the new messages. That works because no two rows expect the
    // same text; a new row with a message already used would count 2.
    EXPECT_EQ(count_of(read_file(dir_ / "vestrel.log"), c.message + "\r\n"), 1) << c.message;
    EXPECT_EQ(requested_paths(), Lines{"/" + channel + "/update.ver"});
    EXPECT_EQ(read_file(mirror(channel + "/update.ver")), stored);

    // The next pass with a good index fetches only what changed.
    serve(channel + "/update.ver", good);
    sync_channel(channel.c_str());
    EXPECT_EQ(requested_paths(), (Lines{"/" + channel + "/new.bin", "/" + channel + "/update.ver"}));
    EXPECT_EQ(read_file(mirror(channel + "/update.ver")), good);
  }
}

TEST_F(Pass, OverlongLocalPathIsRefusedBeforeTheDownload) {
  // The index's own paths fit; a listed file's path does not.
  std::string base = dir_.path() + "/mirror/" + std::string(450, 'b');
  copy_cut(config.basepath, sizeof config.basepath, base.c_str());
  std::string name(40, 'n');
  serve("daily/update.ver", "[A]\r\nfile=" + name + "\r\n[B]\r\nfile=b.bin\r\n");
  serve("daily/" + name, "long");
  serve("daily/b.bin", "b");
  for (int pass = 1; pass <= 2; ++pass) {
    messages();
    sync_channel("daily");
    EXPECT_EQ(requested_paths(), (Lines{"/daily/b.bin", "/daily/update.ver"})) << "pass " << pass;
    Lines refused;
    for (const std::string& m : messages()) {
      if (m.find("path too long") != std::string::npos) refused.push_back(m);
    }
    // The message shows the first 80 characters of the path and then three dots. Those 80 end
    // within the long base directory, so the file's own name does not appear in it.
    EXPECT_EQ(refused, Lines{"move_to_base(): path too long: " + (base + "/daily/" + name).substr(0, 80) + "..."})
        << "pass " << pass;
    EXPECT_FALSE(file_exists(temp(name))) << "nothing left in temppath, pass " << pass;
  }
}

// With no channel name neither the URL nor the mirror path gets a directory of its own: the index
// is fetched from the server's root and placed directly in basepath, and sub/b.bin goes one level
// below.
TEST_F(Pass, EmptyChannelNameUsesBasepathItself) {
  serve("update.ver", "[A]\r\nfile=a.bin\r\n[B]\r\nfile=sub/b.bin\r\n");
  serve("a.bin", "a");
  serve("sub/b.bin", "b");
  sync_channel("");
  EXPECT_EQ(read_file(mirror("a.bin")), "a");
  EXPECT_EQ(read_file(mirror("sub/b.bin")), "b");
  EXPECT_TRUE(file_exists(mirror("update.ver")));
}

// The name is checked before anything else happens, so a refused value gives exactly one message
// and no request. Both kinds of slash are refused, as are the two dot names and an empty value.
TEST_F(Pass, UpdateVerMustBeAPlainFileName) {
  for (const char* value : {"sub/update.ver", "sub\\update.ver", "..", ".", ""}) {
    copy_cut(config.update_ver, sizeof config.update_ver, value);
    messages();
    sync_channel("daily");
    EXPECT_EQ(messages(), Lines{"sync_channel(): update_ver \"" + std::string(value) + "\" is not a plain file name."})
        << value;
    EXPECT_EQ(requests(), Lines{}) << value;
  }
}

// The names moved into dir, in the order the kernel saw them.
Lines moves_into(int watch_fd) {
  Lines names;
  // The bytes are read through an inotify_event pointer, so the buffer needs that type's
  // alignment, which a plain char array does not promise.
  alignas(inotify_event) char buffer[64 * 1024];
  ssize_t got;
  // Ends when the queue is empty, since read then returns -1 on a non-blocking descriptor. On a
  // blocking one it would wait here for ever, so the caller must open it with IN_NONBLOCK and call
  // this after the pass.
  while ((got = read(watch_fd, buffer, sizeof buffer)) > 0) {
    for (char* p = buffer; p < buffer + got;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0) names.push_back(event->name);
      // Events vary in length: len counts the name with its padding of NUL bytes and is 0 when
      // there is no name. The step must therefore add len to the fixed header to reach the next
      // event.
      p += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

TEST_F(Pass, FirstPassOfANewChannelFetchesEverythingThenInstallsTheIndexLast) {
  std::string index = "[A]\r\nfile=a.bin\r\nsize=1\r\n[B]\r\nfile=b.bin\r\nsize=1\r\n";
  serve("daily/update.ver", index);
  serve("daily/a.bin", "a");
  serve("daily/b.bin", "b");
  // The directory must exist before the pass, because a watch can only be put on an existing path,
  // and it must be in place before the first file arrives.
  make_dir(mirror("daily"));
  int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Only renames into the directory are reported; a file written or copied in place would not show
  // up. The list checked below thus also proves that each file arrives by a move, complete from
  // the start.
  ASSERT_GE(inotify_add_watch(watch_fd, mirror("daily").c_str(), IN_MOVED_TO), 0);

  sync_channel("daily");

  EXPECT_EQ(moves_into(watch_fd), (Lines{"a.bin", "b.bin", "update.ver"}));
  close(watch_fd);
  EXPECT_EQ(read_file(mirror("daily/update.ver")), index);
  EXPECT_EQ(requested_paths(), (Lines{"/daily/a.bin", "/daily/b.bin", "/daily/update.ver"}));

  sync_channel("daily");
  EXPECT_EQ(requested_paths(), (Lines{"/daily/update.ver"})) << "second pass: all up to date";
}

// Downloads wait in temppath to be placed together, and names of other
// directories with one base name share their download there: each must
// still reach its own place with its own bytes, and the next pass finds
// them all up to date.
TEST_F(Pass, NamesSharingABaseNameEachGetTheirOwnBytes) {
  // Four names with the base name x.bin and four different sizes, 3 to 6 bytes. If two files got
  // each other's bytes, the contents would differ below, and the wrong lengths would also cause
  // new requests in the second pass.
  std::string index = "[A]\r\nfile=one/x.bin\r\nsize=3\r\n[B]\r\nfile=two/x.bin\r\nsize=4\r\n"
                      "[C]\r\nfile=/shared/x.bin\r\nsize=5\r\n[D]\r\nfile=x.bin\r\nsize=6\r\n";
  serve("daily/update.ver", index);
  serve("daily/one/x.bin", "one");
  serve("daily/two/x.bin", "two!");
  serve("shared/x.bin", "share");
  serve("daily/x.bin", "plain!");

  sync_channel("daily");
  EXPECT_EQ(read_file(mirror("daily/one/x.bin")), "one");
  EXPECT_EQ(read_file(mirror("daily/two/x.bin")), "two!");
  EXPECT_EQ(read_file(mirror("shared/x.bin")), "share");
  EXPECT_EQ(read_file(mirror("daily/x.bin")), "plain!");
  EXPECT_EQ(read_file(mirror("daily/update.ver")), index);
  EXPECT_FALSE(file_exists(temp("x.bin")));
  // Discards the first pass's requests, so that the list below holds the second pass alone.
  requests();
  sync_channel("daily");
  EXPECT_EQ(requested_paths(), Lines{"/daily/update.ver"}) << "all up to date";
}
