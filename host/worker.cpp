#include "worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <limits>

#include "listener.h"
#include "process_state.h"
#include "request_gate.h"
#include "veld/webapi.h"

namespace veldhost {
namespace {

volatile sig_atomic_t gStopRequested = 0;
volatile sig_atomic_t gServing = 0;  // inside a connection's task
pid_t gMasterPid = 0;
int gListenFd = -1;

// SIGTERM from the master, or the master's death (PR_SET_PDEATHSIG): an
// idle worker ends at once, a busy one after its request. When the master
// is gone, the listening socket is stopped at once so that a new host can
// bind the address.
void OnStopSignal(int) {
  gStopRequested = 1;
  if (getppid() != gMasterPid) StopListening(gListenFd);
  if (!gServing) _exit(0);
}

// Runs each accepted connection at once in the worker's only thread, after
// the connection's head passed the gate, and ends the worker between
// requests when it was told to stop.
class InlineQueue : public httplib::TaskQueue {
 public:
  explicit InlineQueue(HostContext* host) : host_(host) {}
  void enqueue(std::function<void()> fn) override {
    gServing = 1;
    host_->connectionFd = FindConnection(host_->listenFd);
    // A connection refused at the gate is answered and closed here; the
    // library's task for it is dropped unrun.
    if (host_->connectionFd < 0 ||
        AdmitConnection(host_->connectionFd, host_->listenFd, host_->gate)) {
      fn();
    } else {
      close(host_->connectionFd);
    }
    host_->connectionFd = -1;
    gServing = 0;
    RetireIfAsked();
  }
  void shutdown() override {}
  void on_idle() override { RetireIfAsked(); }

 private:
  static void RetireIfAsked() {
    if (gStopRequested || ShouldRetire()) _exit(0);
  }
  HostContext* host_;
};

// Makes the server accept on the master's socket. The library binds a
// socket of its own and hands it to the socket-options hook; that
// descriptor number is then pointed at the master's socket, so the
// library's accept loop takes the master's connections.
bool AdoptListener(httplib::Server* server, int listenFd) {
  int given = -1;
  server->set_socket_options([&given](socket_t sock) {
    if (given < 0) given = sock;
  });
  bool bound = server->bind_to_port("127.0.0.1", 0);
  server->set_socket_options([](socket_t) {});
  if (!bound || given < 0 || dup2(listenFd, given) < 0) return false;
  fcntl(given, F_SETFD, FD_CLOEXEC);
  return IsSameSocket(given, listenFd);
}

}  // namespace

void RunWorker(HostContext* host) {
  gListenFd = host->listenFd;
  gMasterPid = host->masterPid;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != gMasterPid) _exit(0);  // the master died before the line above
  SaveProcessState();

  httplib::Server server;
  if (!AdoptListener(&server, host->listenFd)) {
    syslog(LOG_ERR, "veld-webapid: worker %d cannot serve on the listening socket",
           static_cast<int>(getpid()));
    _exit(1);
  }
  server.new_task_queue = [host] { return new InlineQueue(host); };
  // One request per connection: a kept-alive idle browser connection would
  // hold a whole worker.
  server.set_keep_alive_max_count(1);
  server.set_idle_interval(0, 200000);
  // The gate bounds the head; this bounds each wait for more of a body.
  server.set_read_timeout(host->gate.headDeadlineSeconds, 0);
  server.set_write_timeout(30, 0);
  server.set_payload_max_length(std::numeric_limits<size_t>::max());
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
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
  server.Get("/login", ServeLoginPage);
  server.Post("/login", [host](const httplib::Request& req, httplib::Response& res) {
    ServeLogin(*host, req, res);
  });
  server.Post("/webapi/logout", [host](const httplib::Request& req, httplib::Response& res) {
    ServeLogout(*host, req, res);
  });
  server.Get("/auth/check", [host](const httplib::Request& req, httplib::Response& res) {
    ServeAuthCheck(*host, req, res);
  });
  server.Get(".*", [host](const httplib::Request& req, httplib::Response& res) {
    ServeStatic(*host, req, res);
  });
  server.listen_after_bind();
  if (!gStopRequested) {
    syslog(LOG_ERR, "veld-webapid: worker %d stopped serving", static_cast<int>(getpid()));
  }
  _exit(gStopRequested ? 0 : 1);
}

}  // namespace veldhost
