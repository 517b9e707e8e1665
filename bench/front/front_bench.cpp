// Load and slow clients through the nginx front against the direct host.
//
// veld-webapid (4 workers, the real module) runs in direct mode on TCP
// loopback, then on its Unix socket behind the front (host/nginx/run-front,
// HTTPS), as the device runs it. For each way in, wrk
// sends 200 connections of Service get for SECONDS (default 20) while 256
// slow clients (128 trickling heads, 128 trickling bodies, a line or byte
// every 8 s, reconnecting when dropped; from 127.0.0.3) hold connections,
// and an authorised Service get from 127.0.0.2 is timed once a second. The direct host is also
// measured without slow clients: the anchor, as a browser-free host serves today. Prints
// requests/s, p50 and p99 of wrk beside the anchor's, the slowest timed call, errors, and the
// workers before and after (pids and resident size). Then UPLOAD_MIB (default 1024) are uploaded
// direct, through the front with request buffering (the front's setting) and without, three times
// each (the median counts). Then two
// floods without a login through the front (8,190 slow bodies from 40 addresses; 8 MB bodies as
// fast as they go), the administrator's Service get timed every 200 ms over a new and over a kept
// connection. The floods' clients stand in for other machines: their threads
// run only when nothing else wants a processor, so that they do not take
// the CPU of the front they flood. Takes about 6 x SECONDS + 60 s and, for the uploads, room for 3
// x UPLOAD_MIB in memory (the sandbox's files are on a tmpfs); the flood needs 8,300 descriptors.
// Runs inside the device sandbox with the demo device, on its own network:
//   veld-sandbox --net --device device/demo -- BUILD/bin/front_bench [SECONDS] [UPLOAD_MIB]
//   [floods]
// ("floods" runs the two floods alone.)
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "front_fixture.h"
#include "harness.h"
#include "host_fixture.h"
#include "load_average.h"
#include "slow_clients.h"

extern char** environ;

namespace {

using fronttest::SlowClients;

const char kWebDir[] = "/run/front-bench-web";
const char kServiceGet[] =
    "/webapi/entry.cgi?api=VELD.Core.SupportForm.Service&version=1&method=get";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long ResidentKiB(const std::vector<pid_t>& pids) {
  long sum = 0;
  for (pid_t pid : pids) {
    std::string status = veldtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t pos = status.find("VmRSS:");
    if (pos != std::string::npos) sum += atol(status.c_str() + pos + 6);
  }
  return sum;
}

size_t KeepAnswer(char* data, size_t size, size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * count);
  return size * count;
}

// One authorised Service get at `base` from 127.0.0.2 (the administrator's
// own address, neither wrk's nor the slow clients'), given up after 10 s;
// whether it answered with success. (The sandbox's CA bundle trusts the
// front.)
bool ServiceGet(const std::string& base, const std::string& bearer, CURL* kept = nullptr) {
  CURL* curl = kept != nullptr ? kept : curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
  std::string answer;
  std::string url = base + kServiceGet;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_INTERFACE, "127.0.0.2");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  bool ok =
      curl_easy_perform(curl) == CURLE_OK && answer.find("\"success\":true") != std::string::npos;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (kept == nullptr) curl_easy_cleanup(curl);
  return ok;
}

struct WrkFigures {
  double requestsPerSecond = 0;
  std::string p50, p99;
  std::string errors;  // wrk's socket error and non-2xx lines, "" when none
  bool ran = false;
};

// wrk's latency figure in milliseconds, for the ratios.
double Millis(const std::string& figure) {
  double value = atof(figure.c_str());
  if (figure.find("us") != std::string::npos) return value / 1000;
  if (figure.find("ms") != std::string::npos) return value;
  if (figure.find('m') != std::string::npos) return value * 60000;
  return value * 1000;
}

WrkFigures RunWrk(const std::string& url, const std::string& bearer, int seconds) {
  std::string out = "/run/front-bench-wrk.out";
  std::vector<std::string> args = {
      "wrk", "-t4",  "-c200", "-d" + std::to_string(seconds) + "s", "--latency", "--timeout", "10s",
      "-H",  bearer, url};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  WrkFigures figures;
  pid_t pid;
  if (posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ) != 0) return figures;
  posix_spawn_file_actions_destroy(&actions);
  // wrk waits for ever for connections a stalled server never accepts: it
  // is interrupted (it then prints what it has) and killed at the latest
  // 15 s after its time.
  int status = 0;
  double deadline = Now() + seconds + 15;
  bool interrupted = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Now() > deadline) {
      kill(pid, interrupted ? SIGKILL : SIGINT);
      interrupted = true;
      deadline = Now() + 5;
    }
    usleep(100000);
  }
  std::string text = veldtest::ReadFile(out);
  std::smatch m;
  figures.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (std::regex_search(text, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
    figures.requestsPerSecond = atof(m[1].str().c_str());
  }
  if (std::regex_search(text, m, std::regex("\\n\\s+50%\\s+(\\S+)"))) figures.p50 = m[1];
  if (std::regex_search(text, m, std::regex("\\n\\s+99%\\s+(\\S+)"))) figures.p99 = m[1];
  for (const char* pattern : {"Socket errors:[^\\n]*", "Non-2xx or 3xx responses:[^\\n]*"}) {
    if (std::regex_search(text, m, std::regex(pattern))) figures.errors += " " + m[0].str();
  }
  if (interrupted) figures.errors += " wrk did not end by itself";
  if (!figures.ran) figures.errors += " wrk failed:\n" + text;
  return figures;
}

struct Round {
  const char* name;
  WrkFigures wrk;
  double slowestCall = 0;
  int failedCalls = 0;
  int calls = 0;
  int slowConnections = 0, slowDropped = 0;
  bool sameWorkers = false;
  long rssBefore = 0, rssAfter = 0;
};

// One load round against `base` (the host's or the front's address).
Round Load(const char* name, hosttest::Host& host, const std::string& base, int port, bool tls,
           bool slow, int seconds) {
  Round round;
  round.name = name;
  fprintf(stderr, "front_bench: %s ...\n", name);
  std::vector<pid_t> workers = host.Workers();
  round.rssBefore = ResidentKiB(workers);
  std::unique_ptr<SlowClients> heads, bodies;
  if (slow) {
    heads.reset(new SlowClients(port, tls, 128, SlowClients::kHeaders, 8000, "/webapi/entry.cgi"));
    bodies.reset(new SlowClients(port, tls, 128, SlowClients::kBody, 8000, "/webapi/entry.cgi"));
    for (int i = 0; i < 100 && heads->Connected() + bodies->Connected() < 256; ++i) {
      usleep(100000);
    }
  }
  std::atomic<bool> loaded{true};
  std::thread calls([&] {
    while (loaded) {
      double start = Now();
      bool ok = ServiceGet(base, host.Bearer());
      double took = Now() - start;
      ++round.calls;
      if (!ok) ++round.failedCalls;
      round.slowestCall = std::max(round.slowestCall, took);
      usleep(static_cast<useconds_t>(std::max(0.0, 1.0 - took) * 1e6));
    }
  });
  round.wrk = RunWrk(base + kServiceGet, host.Bearer(), seconds);
  loaded = false;
  calls.join();
  if (slow) {
    round.slowConnections = heads->Connected() + bodies->Connected();
    round.slowDropped = heads->DroppedByServer() + bodies->DroppedByServer();
    heads->Stop();
    bodies->Stop();
  }
  usleep(500000);
  round.sameWorkers = host.Workers() == workers;
  round.rssAfter = ResidentKiB(host.Workers());
  return round;
}

// The administrator's calls during a flood: one authorised Service get
// every 200 ms from 127.0.0.2, each one's time, and the failures.
struct AdminCalls {
  std::vector<double> seconds;
  int failed = 0;
  double slowest = 0, slowestAt = 0;  // the slowest call, and when it began (s into the round)
  double Percentile(double p) const {
    if (seconds.empty()) return -1;
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
  }
  int Over(double limit) const {
    return static_cast<int>(
        std::count_if(seconds.begin(), seconds.end(), [limit](double s) { return s > limit; }));
  }
};

// With `keepConnection` the calls share one connection, as the page's do;
// otherwise each one connects anew, as a script's might.
AdminCalls TimeAdmin(const std::string& base, const std::string& bearer, int seconds,
                     bool keepConnection) {
  AdminCalls calls;
  std::unique_ptr<CURL, void (*)(CURL*)> kept(keepConnection ? curl_easy_init() : nullptr,
                                              curl_easy_cleanup);
  const double begun = Now(), end = begun + seconds;
  while (Now() < end) {
    double start = Now();
    bool ok = ServiceGet(base, bearer, kept.get());
    double took = Now() - start;
    calls.seconds.push_back(took);
    if (took > calls.slowest) {
      calls.slowest = took;
      calls.slowestAt = start - begun;
    }
    if (!ok) ++calls.failed;
    usleep(static_cast<useconds_t>(std::max(0.0, 0.2 - took) * 1e6));
  }
  return calls;
}

struct Flood {
  const char* name;
  // What the administrator saw before the front checked logins, and while
  // it refused every caller without a login at once (new and kept
  // connection).
  const char* before;
  const char* refusedAtOnce[2];
  AdminCalls admin;  // a new connection for each call
  AdminCalls page;   // one connection kept, as the page's
  int clients = 0, refused = 0;
  bool sameWorkers = false;
};

// The administrator's calls both ways at once.
void TimeBoth(const std::string& base, const std::string& bearer, int seconds, Flood* flood) {
  std::thread page([&] { flood->page = TimeAdmin(base, bearer, seconds, true); });
  flood->admin = TimeAdmin(base, bearer, seconds, false);
  page.join();
}

// 8,190 connections without a login from 40 loopback addresses (about 205
// each, under the per-address limit), each sending a POST head and then
// one body byte every 4 s.
Flood SlowBodyFlood(hosttest::Host& host, const std::string& base, int port, int seconds) {
  Flood flood;
  flood.name = "8190 slow bodies";
  flood.before = "from 8186 on every call failed (nginx's table was full)";
  flood.refusedAtOnce[0] = "p50 1.3 to 5.8 s, p99 3.8 to 5.8 s";
  flood.refusedAtOnce[1] = "p50 0.015 to 0.17 s, p99 up to 2.8 s";
  fprintf(stderr, "front_bench: %s ...\n", flood.name);
  std::vector<pid_t> workers = host.Workers();
  std::vector<std::unique_ptr<SlowClients>> crowds;
  for (int i = 0; i < 40; ++i) {
    SlowClients::Options from;
    from.source = "127.0.1." + std::to_string(10 + i);
    from.idlePriority = true;
    from.perThread = 64;
    crowds.emplace_back(new SlowClients(port, true, i < 30 ? 205 : 204, SlowClients::kBody, 4000,
                                        "/webapi/entry.cgi", from));
  }
  TimeBoth(base, host.Bearer(), seconds, &flood);
  for (const auto& crowd : crowds) {
    flood.clients += crowd->Connected();
    flood.refused += crowd->DroppedByServer();
    crowd->AskToStop();
  }
  crowds.clear();
  flood.sameWorkers = host.Workers() == workers;
  return flood;
}

// Clients without a login sending 8 MB bodies as fast as they can, 32 at a
// time from 127.0.0.5.
Flood BigBodyFlood(hosttest::Host& host, const std::string& base, int port, int seconds) {
  Flood flood;
  flood.name = "8 MB bodies";
  flood.before = "p50 1.65 s (the host read every body before the login check)";
  flood.refusedAtOnce[0] = "p50 0.04 to 0.15 s, p99 0.15 to 0.35 s";
  flood.refusedAtOnce[1] = "p50 0.02 to 0.04 s, p99 0.06 to 0.10 s";
  fprintf(stderr, "front_bench: %s ...\n", flood.name);
  std::vector<pid_t> workers = host.Workers();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, answered{0};
  std::vector<std::thread> senders;
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 32; ++i) {
    senders.emplace_back([&] {
      fronttest::RunOnlyWhenIdle();
      while (!stop) {
        fronttest::RawConnection connection(port, true, "127.0.0.5");
        bool alive = connection.Send(
            "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8388608\r\n\r\n");
        for (int m = 0; m < 8 && alive && !stop; ++m) alive = connection.Send(chunk);
        ++sent;
        bool closed = false;
        if (!connection.ReadUntilClosed(2000, &closed).empty()) ++answered;
      }
    });
  }
  TimeBoth(base, host.Bearer(), seconds, &flood);
  stop = true;
  for (std::thread& sender : senders) sender.join();
  flood.clients = sent;
  flood.refused = answered;
  flood.sameWorkers = host.Workers() == workers;
  return flood;
}

const int kUploadRounds = 3;

// The median of kUploadRounds uploads of `mib` MiB of zeros to the test
// module's upload_size at `base`, in seconds; -1 when an answer was not the
// whole size.
double Upload(hosttest::Host& host, const std::string& base, unsigned long long mib) {
  fprintf(stderr, "front_bench: upload to %s ...\n", base.c_str());
  host.ReachThrough(base);
  std::vector<double> times;
  for (int round = 0; round < kUploadRounds; ++round) {
    double start = Now();
    hosttest::HttpReply reply =
        host.PostZeros({{"api", "Test.Host"}, {"version", "1"}, {"method", "upload_size"}},
                       mib << 20, {host.Bearer()});
    times.push_back(Now() - start);
    if (reply.Json()["data"]["size"].asUInt64() != (mib << 20)) {
      fprintf(stderr, "front_bench: upload failed (HTTP %ld): %s\n", reply.status,
              reply.body.substr(0, 300).c_str());
      return -1;
    }
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// nginx's own times of the last upload: the whole request and the host's
// part of it ($request_time, $upstream_response_time of the access log).
std::string FrontUploadTimes() {
  std::string log = veldtest::ReadFile(std::string(fronttest::kFrontStateDir) + "/access.log");
  size_t at = log.rfind("\"POST /webapi/entry.cgi ");
  if (at == std::string::npos) return "not in the access log";
  std::string line = log.substr(at, log.find('\n', at) - at);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(" \d+ \d+ ([0-9.]+) ([0-9.]+) )"))) return line;
  return "nginx: whole request " + m[1].str() + " s, of which the host " + m[2].str() + " s";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 20;
  unsigned long long uploadMib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  // "floods" as a third argument runs the two floods alone.
  bool floodsOnly = argc > 3 && std::string(argv[3]) == "floods";
  if (!veldtest::InsideSandbox()) {
    fprintf(stderr, "front_bench: run me inside veld-sandbox --net --device device/demo\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  veldtest::RemoveAll(kWebDir);
  veldtest::MakeDirs(kWebDir);
  veldtest::WriteFile(std::string(kWebDir) + "/index.html", "<!doctype html>\n");
  const std::string socketUpstream = std::string("unix:") + fronttest::kHostSocket;
  std::vector<Round> rounds;
  std::vector<Flood> floods;
  double plain = -1, buffered = -1, streamed = -1;
  std::string bufferedTimes, streamedTimes;
  std::string complaints;
  {
    // Direct: the host alone on TCP loopback.
    hosttest::Host host;
    host.Start(4);
    const std::string direct = host.Base();
    if (seconds > 0 && !floodsOnly) {
      rounds.push_back(Load("direct (anchor)", host, direct, host.Port(), false, false, seconds));
      rounds.push_back(Load("direct + slow", host, direct, host.Port(), false, true, seconds));
    }
    if (uploadMib > 0) plain = Upload(host, direct, uploadMib);
  }
  {
    // Through the front: the host on its Unix socket, nginx before it.
    fronttest::Front front;
    front.Start(socketUpstream, kWebDir);
    hosttest::Host host;
    host.Start(4, front.HostListenArgs());
    if (seconds > 0 && !floodsOnly) {
      rounds.push_back(Load("front", host, front.Base(), front.HttpsPort(), true, false, seconds));
      rounds.push_back(
          Load("front + slow", host, front.Base(), front.HttpsPort(), true, true, seconds));
    }
    if (seconds > 0) {
      floods.push_back(SlowBodyFlood(host, front.Base(), front.HttpsPort(), seconds));
      floods.push_back(BigBodyFlood(host, front.Base(), front.HttpsPort(), seconds));
    }
    if (uploadMib > 0) {
      buffered = Upload(host, front.Base(), uploadMib);
      bufferedTimes = FrontUploadTimes();
      complaints = front.ErrorLog();
      front.Stop();
      front.Start(socketUpstream, kWebDir, {"--request-buffering", "off"});
      streamed = Upload(host, front.Base(), uploadMib);
      streamedTimes = FrontUploadTimes();
      complaints += front.ErrorLog();
    }
  }

  if (!rounds.empty()) {
    const Round& anchor = rounds[0];
    printf("Service get, wrk 200 connections for %d s; 256 slow clients where named; 4 workers\n",
           seconds);
    printf("%-16s %9s %7s %9s %7s %9s %7s %12s %10s %s\n", "", "req/s", "ratio", "p50", "ratio",
           "p99", "ratio", "slowest call", "failed", "workers, RSS KiB before -> after");
    for (const Round& r : rounds) {
      printf("%-16s %9.1f %7.2f %9s %7.2f %9s %7.2f %10.3f s %4d of %-3d %s, %ld -> %ld\n", r.name,
             r.wrk.requestsPerSecond, r.wrk.requestsPerSecond / anchor.wrk.requestsPerSecond,
             r.wrk.p50.c_str(), Millis(r.wrk.p50) / Millis(anchor.wrk.p50), r.wrk.p99.c_str(),
             Millis(r.wrk.p99) / Millis(anchor.wrk.p99), r.slowestCall, r.failedCalls, r.calls,
             r.sameWorkers ? "same" : "CHANGED", r.rssBefore, r.rssAfter);
      if (r.slowConnections) {
        printf("%-16s slow connections opened %d, dropped by the server %d\n", "",
               r.slowConnections, r.slowDropped);
      }
      if (!r.wrk.errors.empty()) printf("%-16s wrk:%s\n", "", r.wrk.errors.c_str());
    }
    printf(
        "goal through the front with slow clients: every timed call answered within 1 s, no "
        "errors, workers and their size unchanged\n");
  }

  if (!floods.empty()) {
    printf(
        "\nfloods without a login through the front, the administrator's Service get every 200 ms"
        " for %d s\n",
        seconds);
    printf("%-30s %8s %8s %6s %7s %9s %14s %11s %s\n", "", "p50", "p99", "calls", "failed",
           "over 1 s", "slowest (at)", "flood",
           "when refusals came at once; before the login check");
    for (const Flood& f : floods) {
      for (int kept = 0; kept < 2; ++kept) {
        const AdminCalls& calls = kept ? f.page : f.admin;
        printf("%-17s %-12s %6.3f s %6.3f s %6zu %7d %9d %5.2f s (%3.0f s) %5d/%-5d %s%s%s\n",
               kept ? "" : f.name, kept ? "kept conn." : "new conn.", calls.Percentile(0.5),
               calls.Percentile(0.99), calls.seconds.size(), calls.failed, calls.Over(1.0),
               calls.slowest, calls.slowestAt, f.refused, f.clients, f.refusedAtOnce[kept],
               kept ? "" : "; ", kept ? "" : f.before);
      }
      if (!f.sameWorkers) printf("%-17s the host's workers CHANGED\n", "");
    }
    printf(
        "(flood: connections answered or dropped by the front / opened; goal: no call failed,"
        " none over 1 s)\n");
  }

  if (!complaints.empty()) {
    printf("nginx's error log, first lines:\n%s\n", complaints.substr(0, 1500).c_str());
  }
  if (uploadMib > 0) {
    printf(
        "upload %llu MiB, median of %d: direct %.2f s; front buffered %.2f s (ratio %.2f), front "
        "streamed "
        "%.2f s (ratio %.2f)\n",
        uploadMib, kUploadRounds, plain, buffered, buffered / plain, streamed, streamed / plain);
    printf("  last buffered: %s\n  last streamed: %s\n", bufferedTimes.c_str(),
           streamedTimes.c_str());
    printf("goal: front buffered at most 1.3 times direct\n");
  }
  printf("load average (1, 5, 15 min): %s\n", LoadAverage().c_str());
  return 0;
}
