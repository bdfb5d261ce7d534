// bench_notify [SECONDS] [THREADS] [HELD]: signed webhook sends from THREADS threads to nginx
// on 127.0.0.2 for SECONDS, then libcurl posting the same body from as many threads for as
// long (a fresh connection each time, as the channel makes), and prints both rates and their
// ratio. Then holds HELD sends open at once against a listener that never answers and prints
// the resident memory growth per in-flight send.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "notify/notify.hpp"
#include "peers/nginx.hpp"

using namespace kestrane;
using Clock = std::chrono::steady_clock;

namespace {

// Resident set size in KiB: finds the VmRSS line and parses from its seventh character, past the
// six of "VmRSS:"; atol skips the padding and stops at the unit. Gives 0 when the file or the line
// can't be read.
long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The literal body in main spells out these same fields, so a change here needs the same change
// there or the two rates no longer compare equal payloads.
notify::Message message() {
  return notify::Message{.Kind = "open",
                         .Severity = "down",
                         .Title = "web-1 is down",
                         .Lines = {"HTTP 503 from 203.0.113.10", "since 2 minutes"},
                         .URL = "https://kestrane.example/incidents/42",
                         .Scope = "site"};
}

// Claims the whole chunk as consumed: libcurl fails the transfer on a smaller count, and without a
// callback it would write the answer to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One POST the way a plain libcurl caller would make it.
bool curl_post(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "User-Agent: Kestrane");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  // libcurl keeps only a pointer to the body, so the string has to outlive curl_easy_perform; here
  // the caller's reference does.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Many threads run transfers with a timeout at once, and signal-based timeouts are unsafe there.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // CURLE_OK only says the exchange completed, even for an HTTP error, so the status is tested
  // too.
  return rc == CURLE_OK && status < 300;
}

// Calls send from all threads at once until the deadline, so send must be safe to call
// concurrently. Returns successful sends per second; the failed ones go only to *failures.
template <class F>
double run_for(int threads, std::chrono::seconds d, F&& send, long* failures) {
  std::atomic<long> done{0}, failed{0};
  auto end = Clock::now() + d;
  auto t0 = Clock::now();
  {
    // The vector's scope ends before the counters are read: each jthread joins in its destructor,
    // so no send is still counting.
    std::vector<std::jthread> ws;
    for (int i = 0; i < threads; ++i) {
      ws.emplace_back([&] {
        while (Clock::now() < end) {
          if (send()) {
            done.fetch_add(1);
          } else {
            failed.fetch_add(1);
          }
        }
      });
    }
  }
  *failures = failed.load();
  // The clock is read again after the joins, because a send begun just before the deadline
  // finishes past it. 120,000 sends over 60.5 s give about 1,983 a second, not 2,000.
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  auto seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
  int threads = argc > 2 ? std::atoi(argv[2]) : 64;
  int held = argc > 3 ? std::atoi(argv[3]) : 1000;
  // Done before the sending threads start, as the lazy initialisation in curl_easy_init isn't
  // thread-safe in every libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  peers::Nginx nginx("127.0.0.2");
  int port = nginx.new_port();
  // keepalive_timeout 0 makes nginx close after each answer, so both clients pay for a connection
  // per request; 204 carries no body.
  nginx.start("server { listen 127.0.0.2:" + std::to_string(port) +
              " backlog=4096; keepalive_timeout 0; location / { return 204; } }");
  std::string url = "http://127.0.0.2:" + std::to_string(port) + "/hook";
  auto n = notify::New("webhook", R"({"url":")" + url + R"(","secret":"s3"})", notify::Mail{});
  if (!n) {
    std::fprintf(stderr, "%s\n", n.error().message().c_str());
    return 1;
  }
  auto ctx = base::Context::background();
  auto m = message();
  // Unmeasured sends first, so that first-use costs stay out of the rate.
  for (int i = 0; i < 20; ++i) (void)(*n)->Send(ctx, m);

  long ours_failed = 0, curl_failed = 0;
  double ours = run_for(
      threads, seconds, [&] { return bool((*n)->Send(ctx, m)); }, &ours_failed);
  // The same bytes the channel sends, less the signature it computes.
  std::string body =
      R"({"kind":"open","lines":["HTTP 503 from 203.0.113.10","since 2 minutes"],"scope":"site",)"
      R"("sent":"2026-12-14T18:00:00Z","severity":"down","text":"web-1 is down\nHTTP 503 from )"
      R"(203.0.113.10\nsince 2 minutes\nhttps://kestrane.example/incidents/42\n","title":"web-1 )"
      R"(is down","urgency":4,"url":"https://kestrane.example/incidents/42"})";
  double theirs = run_for(
      threads, seconds, [&] { return curl_post(url, body); }, &curl_failed);
  std::printf("notify:  %d threads, %.0f sends/s (%ld failed)\n", threads, ours, ours_failed);
  std::printf("libcurl: %d threads, %.0f posts/s (%ld failed)\n", threads, theirs, curl_failed);
  std::printf("ratio:   %.2f of libcurl's rate\n", ours / theirs);

  // A listener that never accepts: connections complete in the kernel's queue and every send
  // waits for an answer that never comes.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent = "http://127.0.0.2:" + std::to_string(ntohs(a.sin_port)) + "/hook";
  auto quiet =
      notify::New("webhook", R"({"url":")" + silent + R"(","secret":"s3"})", notify::Mail{});
  // Taken after the rate runs, so memory they left resident is in the baseline and not in the
  // growth.
  long before = rss_kb();
  std::atomic<int> started{0};
  long during = 0;
  {
    auto stop = base::Context::background().with_cancel();
    std::vector<std::jthread> ws;
    for (int i = 0; i < held; ++i) {
      ws.emplace_back([&] {
        // Counted before Send, so reaching HELD shows only that the threads run; the two-second
        // sleep gives their sends time to get under way.
        started.fetch_add(1);
        (void)(*quiet)->Send(stop, m);
      });
    }
    while (started.load() < held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    during = rss_kb();
    // Must come before the block ends: the jthread destructors wait for sends that the listener
    // will never answer.
    stop.cancel();
  }
  ::close(lfd);
  // Each send has its own thread, so the figure includes that thread's resident memory. Growth
  // from 20,000 to 52,000 KiB with 1,000 held prints 32.0.
  std::printf("memory:  %d sends held open, RSS %ld KiB -> %ld KiB, %.1f KiB per in-flight send\n",
              held, before, during, static_cast<double>(during - before) / held);
  return 0;
}
