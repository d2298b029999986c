// Resuming a download that was cut off after part of its body: by the
// retry in the same pass, in the next run after a kill of the daemon, and
// after a restart of the machine (a record whose boot differs); the
// answers to a range that append, start over or discard; the partials
// that no index lists any more. Against the scripted upstream and against
// Debian's nginx.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/rate_table.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/httpget.h"
#include "mirror/ratelimit.h"
#include "mirror/retry.h"
#include "support/nginx.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

const std::string kETag = "ETag: \"v1\"\r\n";
const std::string kDate = "Sun, 03 Jan 2027 10:00:00 GMT";

// A body whose every byte tells where it stands, so that a splice shows.
std::string pattern(size_t size, char first = 'a') {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 26);
  return text;
}

// A 200 for body with headers, closed after its first cut body bytes.
Reply cut_at(const std::string& body, size_t cut, const std::string& headers) {
  Reply r = Reply::ok(body, headers);
  r.send_only = r.bytes.size() - body.size() + cut;
  return r;
}

Reply partial_answer(const std::string& body, size_t first, const std::string& range,
                     const std::string& headers = kETag) {
  std::string rest = body.substr(first);
  return Reply::raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + range + "\r\nContent-Length: " +
                    std::to_string(rest.size()) + "\r\n" + headers + "\r\n" + rest);
}

Reply rest_from(const std::string& body, size_t first) {
  return partial_answer(body, first,
                        std::to_string(first) + "-" + std::to_string(body.size() - 1) + "/" +
                            std::to_string(body.size()));
}

// The records of partials in the state directory dir.
std::vector<std::string> records(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.rfind("vestrel.partial-", 0) == 0) found.push_back(dir + "/" + name);
  }
  closedir(d);
  return found;
}

// What the connections from the asked-th on sent.
std::string requests_since(const Upstream& upstream, size_t asked = 0) {
  std::string text;
  std::vector<std::string> requests = upstream.requests();
  for (size_t i = asked; i < requests.size(); ++i) text += requests[i];
  return text;
}

void replace_line(std::string* text, const std::string& key, const std::string& value) {
  size_t at = text->find("\n" + key + " ");
  ASSERT_NE(at, std::string::npos) << *text;
  size_t end = text->find('\n', at + 1);
  text->replace(at + 1, end - at - 1, key + " " + value);
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream.started());
    use_download_settings(dir.path(), temp, upstream.url());
    // The records of partials live in the state directory.
    copy_cut(config.statepath, sizeof config.statepath, dir.path().c_str());
    retry_second_ms = 10;
  }
  void TearDown() override {
    httpget_end_pass();
    log_close();
  }

  std::string log() const { return read_file(dir / "vestrel.log"); }
  std::string url(const std::string& name) const { return upstream.url() + "/daily/" + name; }
  int get(const char* name) { return httpget("daily", name, 0); }

  TempDir dir;
  std::string temp = dir / "tmp";
  Upstream upstream;
};

// A body cut at byte 40 is continued by the retry with a range and the
// validator its first answer carried, directly or through a proxy, with
// kept connections or without; the first request asks for no range.
TEST_F(Resume, CutBodyIsContinuedByTheRetry) {
  const std::string body = pattern(100);
  struct Case {
    const char* name;
    std::string headers;
    std::string if_range;
    bool proxy;
    int keepalive;
  };
  const std::vector<Case> cases = {
      {"etag", kETag, "\"v1\"", false, 1},
      {"date", "Last-Modified: " + kDate + "\r\n", kDate, false, 1},
      {"weak", "ETag: W/\"w1\"\r\nLast-Modified: " + kDate + "\r\n", kDate, false, 1},
      {"proxied", kETag, "\"v1\"", true, 1},
      {"closing", kETag, "\"v1\"", false, 0},
  };
  config.retries = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.keepalive = c.keepalive;
    copy_cut(config.proxy, sizeof config.proxy,
             c.proxy ? ("127.0.0.1:" + std::to_string(upstream.port())).c_str() : "");
    upstream.on_each(std::string("/daily/") + c.name, {cut_at(body, 40, c.headers), rest_from(body, 40)});
    size_t asked = upstream.requests().size();
    size_t before = log().size();
    ASSERT_EQ(get(c.name), 0) << log();
    EXPECT_EQ(read_file(temp + "/" + c.name), body);
    std::vector<std::string> requests = upstream.requests();
    ASSERT_EQ(requests.size(), asked + 2);
    EXPECT_EQ(requests[asked].find("Range:"), std::string::npos) << requests[asked];
    EXPECT_NE(requests[asked + 1].find("Accept: */*\r\nRange: bytes=40-\r\nIf-Range: " + c.if_range + "\r\n"),
              std::string::npos)
        << requests[asked + 1];
    std::string text = log().substr(before);
    EXPECT_EQ(count_of(text, url(c.name) + ": resumed at 40.\r\n"), 1) << text;
    EXPECT_EQ(count_of(text, url(c.name) + " downloaded (100)."), 1) << text;
    EXPECT_TRUE(records(dir.path()).empty());
  }
}

// After a cut at 40: a 200 starts the file over (a new version, whole and
// alone); a 206 of another start or another total, and a 416, discard the
// partial, and the file is asked for whole at once; a 503 keeps it for
// the retry, which resumes.
TEST_F(Resume, AnswersToTheRangeAppendStartOverOrDiscard) {
  const std::string body = pattern(100);
  const std::string fresh = pattern(100, 'A');
  struct Case {
    const char* name;
    Reply second;
    std::string file;
    size_t requests;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"whole", Reply::ok(fresh, "ETag: \"v2\"\r\n"), fresh, 2, false},
      {"start", partial_answer(body, 30, "30-99/100"), fresh, 3, false},
      {"total", partial_answer(pattern(120), 40, "40-119/120"), fresh, 3, false},
      {"end", partial_answer(body.substr(0, 90), 40, "40-89/100"), fresh, 3, false},
      {"none", Reply::raw("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */100\r\n"
                          "Content-Length: 0\r\n\r\n"),
       fresh, 3, false},
      {"busy", Reply::raw("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"), body, 3, true},
  };
  config.retries = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/daily/") + c.name;
    Reply third = c.resumed ? rest_from(body, 40) : Reply::ok(fresh, "ETag: \"v2\"\r\n");
    upstream.on_each(path, {cut_at(body, 40, kETag), c.second, third});
    size_t asked = upstream.requests().size();
    size_t before = log().size();
    ASSERT_EQ(get(c.name), 0) << log();
    EXPECT_EQ(read_file(temp + "/" + c.name), c.file);
    std::string text = log().substr(before);
    EXPECT_EQ(count_of(text, "resumed at 40."), c.resumed ? 1 : 0) << text;
    std::string requests = requests_since(upstream, asked);
    EXPECT_EQ(count_of(requests, "GET /daily/" + std::string(c.name) + " "), static_cast<int>(c.requests));
    // Only the retry after the cut asks for a range, and after a 503 its
    // own retry once more.
    EXPECT_EQ(count_of(requests, "Range: bytes=40-\r\nIf-Range: \"v1\"\r\n"), c.resumed ? 2 : 1);
    EXPECT_TRUE(records(dir.path()).empty());
  }
}

// Without a validator a cut download is deleted as before: the retry asks
// for the whole file, and with no retry left nothing stays in temppath.
TEST_F(Resume, CutWithoutAValidatorIsDeleted) {
  const std::string body = pattern(100);
  config.retries = 1;
  upstream.on_each("/daily/bare", {cut_at(body, 40, ""), Reply::ok(body)});
  ASSERT_EQ(get("bare"), 0) << log();
  EXPECT_EQ(read_file(temp + "/bare"), body);
  EXPECT_EQ(count_of(requests_since(upstream), "Range:"), 0);

  config.retries = 0;
  upstream.on("/daily/gone", cut_at(body, 40, ""));
  EXPECT_EQ(get("gone"), 1);
  EXPECT_FALSE(file_exists(temp + "/gone"));
  EXPECT_TRUE(records(dir.path()).empty());
}

// A partial whose record names another boot of the machine is first cut
// back to the bytes its record says were synced: past them a power cut
// may have left zeros. Under the same boot the file is sound as it is.
TEST_F(Resume, AnotherBootCutsThePartialBackToItsSyncedPoint) {
  const std::string body = pattern(100);
  struct Case {
    const char* name;
    bool other_boot;
    size_t from;
  };
  for (const Case& c : {Case{"rebooted", true, 20}, Case{"same", false, 60}}) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/daily/") + c.name;
    upstream.on(path, cut_at(body, 60, kETag));
    ASSERT_EQ(get(c.name), 1);
    std::vector<std::string> found = records(dir.path());
    ASSERT_EQ(found.size(), 1u);
    std::string record = read_file(found[0]);
    EXPECT_NE(record.find("\nsynced 0\n"), std::string::npos) << record;
    replace_line(&record, "synced", "20");
    if (c.other_boot) {
      replace_line(&record, "boot", "an-earlier-boot");
      // What the power cut did to the unsynced tail.
      std::string file = read_file(temp + "/" + c.name);
      ASSERT_EQ(file.size(), 60u);
      write_file(temp + "/" + c.name, file.substr(0, 20) + std::string(40, '\0'));
    }
    write_file(found[0], record);
    upstream.on(path, rest_from(body, c.from));
    size_t asked = upstream.requests().size();
    ASSERT_EQ(get(c.name), 0) << log();
    EXPECT_EQ(read_file(temp + "/" + c.name), body);
    EXPECT_NE(upstream.requests()[asked].find("Range: bytes=" + std::to_string(c.from) + "-\r\n"),
              std::string::npos)
        << upstream.requests()[asked];
    EXPECT_TRUE(records(dir.path()).empty());
  }
}

// --- the real daemon ---------------------------------------------------------

class ResumeDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream.started());
    upstream.serve_directory(dir / "upstream");
    make_dir(dir / "upstream/daily");
    make_dir(dir / "mirror");
    make_dir(dir / "tmp");
    write_file(dir / "vestrel.conf",
               minimal_config(dir.path(), "startup_server=" + upstream.url() + "\nupdates=daily\n"));
  }

  void serve_index(const std::string& text) { write_file(dir / "upstream/daily/update.ver", text); }

  int run_once() {
    Daemon once(dir.path(), "", {"--once"});
    return once.wait(60);
  }

  TempDir dir;
  Upstream upstream;
};

// A kill of the daemon in the middle of a large body leaves the partial
// and its record; the next run's journal leaves them, and the download
// goes on from where the file ends.
TEST_F(ResumeDaemon, KilledMidDownloadResumesInTheNextRun) {
  const std::string body = pattern(3 << 20);
  serve_index("[BIG]\nfile=big.bin\nsize=" + std::to_string(body.size()) + "\n");
  Reply stalled = cut_at(body, 2 << 20, kETag);
  stalled.hold_s = 60;
  upstream.on("/daily/big.bin", stalled);
  std::string partial = dir / "tmp/big.bin";
  {
    Daemon once(dir.path(), "", {"--once"});
    ASSERT_TRUE(wait_until(30, [&] { return file_size(partial) >= (1 << 20) && !records(dir.path()).empty(); }))
        << once.log();
    ASSERT_TRUE(wait_until(10, [&] { return file_size(partial) >= (2 << 20) - (64 << 10); }));
    kill(once.pid(), SIGKILL);
    once.wait(10);
  }
  long from = file_size(partial);
  ASSERT_GT(from, 0);
  ASSERT_EQ(records(dir.path()).size(), 1u);
  upstream.on("/daily/big.bin", rest_from(body, static_cast<size_t>(from)));
  ASSERT_EQ(run_once(), 0) << read_file(dir / "vestrel.log");
  EXPECT_EQ(read_file(dir / "mirror/daily/big.bin"), body);
  std::string log = read_file(dir / "vestrel.log");
  EXPECT_EQ(count_of(log, upstream.url() + "/daily/big.bin: resumed at " + std::to_string(from) + ".\r\n"), 1)
      << log;
  EXPECT_TRUE(records(dir.path()).empty());
  EXPECT_FALSE(file_exists(partial));
}

// A partial stays while its name is listed, through the end of its own
// pass; once the index lists it no more, it goes with its record.
TEST_F(ResumeDaemon, PartialOfANameNoLongerListedIsRemoved) {
  const std::string body = pattern(200);
  write_file(dir / "upstream/daily/a.bin", "aaaaa");
  serve_index("[A]\nfile=a.bin\nsize=5\n[C]\nfile=cut.bin\nsize=200\n");
  upstream.on("/daily/cut.bin", cut_at(body, 100, kETag));
  EXPECT_EQ(run_once(), 1) << read_file(dir / "vestrel.log");
  EXPECT_EQ(file_size(dir / "tmp/cut.bin"), 100);
  EXPECT_EQ(records(dir.path()).size(), 1u);

  serve_index("[A]\nfile=a.bin\nsize=5\n");
  ASSERT_EQ(run_once(), 0) << read_file(dir / "vestrel.log");
  EXPECT_FALSE(file_exists(dir / "tmp/cut.bin"));
  EXPECT_TRUE(records(dir.path()).empty());
  EXPECT_EQ(read_file(dir / "mirror/daily/a.bin"), "aaaaa");
}

// --- nginx -------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1, the CA file that trusts it.
bool self_signed_for_loopback(const std::string& dir, NginxTls* tls) {
  tls->certificate = dir + "/loopback.crt";
  tls->key = dir + "/loopback.key";
  return run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", tls->key, "-out",
                      tls->certificate},
                     dir + "/openssl.out") == 0;
}

// A download that a stop cut off under a rate cap resumes from Debian's
// nginx with a real 206 for the validator nginx sent (its ETag), and the
// file comes byte for byte: over http and over https.
TEST_F(Resume, NginxAnswersTheRangeWith206) {
  std::string root = dir / "root";
  make_dir(root + "/daily");
  const std::string body = pattern(1 << 20);
  write_file(root + "/daily/big", body);
  NginxTls tls;
  ASSERT_TRUE(self_signed_for_loopback(dir.path(), &tls)) << read_file(dir / "openssl.out");
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "https" : "http");
    std::string place = dir / (over_tls ? "nginx-tls" : "nginx");
    std::unique_ptr<Nginx> nginx =
        over_tls ? std::make_unique<Nginx>(place, root, tls) : std::make_unique<Nginx>(place, root);
    ASSERT_TRUE(nginx->started()) << read_file(place + "/error.log");
    copy_cut(config.startup_server, sizeof config.startup_server, nginx->url().c_str());
    copy_cut(config.cafile, sizeof config.cafile, tls.certificate.c_str());
    unlink((temp + "/big").c_str());

    RateTable slow;
    char why[kRateWhyCapacity];
    ASSERT_TRUE(rate_table_parse("256", &slow, why)) << why;
    ratelimit_configure(slow);
    std::thread stopper([&] {
      wait_until(30, [&] { return file_size(temp + "/big") >= (128 << 10); }, 5);
      stop_state.store(kStopRequested);
    });
    EXPECT_EQ(httpget("daily", "big", 0, static_cast<int64_t>(body.size())), 1);
    stopper.join();
    long from = file_size(temp + "/big");
    ASSERT_GT(from, 0);
    ASSERT_LT(from, static_cast<long>(body.size()));

    stop_state.store(kRunning);
    ratelimit_configure(RateTable{});
    size_t before = log().size();
    ASSERT_EQ(httpget("daily", "big", 0, static_cast<int64_t>(body.size())), 0) << log();
    EXPECT_EQ(read_file(temp + "/big"), body);
    std::string text = log().substr(before);
    EXPECT_EQ(count_of(text, nginx->url() + "/daily/big: resumed at " + std::to_string(from) + ".\r\n"), 1)
        << text;
    // The log shows the request's line ends escaped.
    EXPECT_EQ(count_of(text, "Range: bytes=" + std::to_string(from) + "-\\r\\nIf-Range: \""), 1) << text;
    EXPECT_NE(nginx->access_log().find("GET /daily/big 206"), std::string::npos) << nginx->access_log();
    httpget_end_pass();
  }
}

}  // namespace
