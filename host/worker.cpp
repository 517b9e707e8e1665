#include "worker.h"

#include <signal.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <limits>

#include "process_state.h"
#include "veld/webapi.h"

namespace veldhost {
namespace {

volatile sig_atomic_t gStopRequested = 0;

void OnStopSignal(int) { gStopRequested = 1; }

// Runs each accepted connection at once in the worker's only thread, and
// ends the worker between requests when it was told to stop.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    fn();
    RetireIfAsked();
  }
  void shutdown() override {}
  void on_idle() override { RetireIfAsked(); }

 private:
  static void RetireIfAsked() {
    if (gStopRequested || ShouldRetire()) _exit(0);
  }
};

// httplib's server, serving on a socket bound elsewhere (by the master).
class WorkerServer : public httplib::Server {
 public:
  explicit WorkerServer(int listenFd) { svr_sock_ = listenFd; }
};

}  // namespace

void RunWorker(HostContext* host) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  SaveProcessState();

  WorkerServer server(host->listenFd);
  server.new_task_queue = [] { return new InlineQueue; };
  // One request per connection: a kept-alive idle browser connection would
  // hold a whole worker.
  server.set_keep_alive_max_count(1);
  server.set_idle_interval(0, 200000);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  server.set_payload_max_length(std::numeric_limits<size_t>::max());
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) {
    AnswerError(res, VELD::WEBAPI_ERR_UNKNOWN);
  });

  server.Get("/webapi/entry.cgi", [host](const httplib::Request& req, httplib::Response& res) {
    ServeEntry(*host, req, res, nullptr);
  });
  server.Post("/webapi/entry.cgi", [host](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
    ServeEntry(*host, req, res, &reader);
  });
  server.Get("/webapi/notifications", [host](const httplib::Request& req, httplib::Response& res) {
    ServeNotifications(*host, req, res);
  });
  server.Get("/login", [host](const httplib::Request& req, httplib::Response& res) {
    ServeLogin(*host, req, res);
  });
  server.Get(".*", [host](const httplib::Request& req, httplib::Response& res) {
    ServeStatic(*host, req, res);
  });
  server.listen_after_bind();
  syslog(LOG_ERR, "veld-webapid: worker %d stopped serving", static_cast<int>(getpid()));
  _exit(gStopRequested ? 0 : 1);
}

}  // namespace veldhost
