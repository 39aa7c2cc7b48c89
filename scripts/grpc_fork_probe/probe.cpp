// Fork probe for the system gRPC C++ library.
//
// Question answered: once gRPC has started in a process, can children forked
// from it build their own channel and make calls that get their own answers,
// and does the parent keep working afterwards?  Each round the parent builds a
// channel (left idle or used once), forks several children at once, each child
// builds a fresh channel and makes a few unary echo calls with a payload of its
// own, and finally the parent makes one more call on its original channel.
//
// The calls go through grpc::GenericStub with raw bytes, so no protobuf code
// generation is involved; the peer is echo_server.py, which returns the
// request bytes unchanged.  A wrong answer therefore means another process's
// reply was delivered (a shared, inherited connection); an error or a hang
// means the child's gRPC state did not survive the fork.
//
// Child exit codes: 0 all answers were its own, 1 an answer was not its own,
// 2 an RPC failed.  Children that are still alive after --child-timeout-ms are
// killed and counted as hung; children that die from a signal are counted as
// crashed.
//
// With --fork-support=1 every fork() is wrapped in grpc_prefork(), then
// grpc_postfork_parent() / grpc_postfork_child(), as <grpc/fork.h> asks.  The
// Debian build does not install these as pthread_atfork handlers itself
// (libgrpc does not even import pthread_atfork), so they are called by hand.
// The parent's steps that can block inside gRPC run under a watchdog: if one
// overstays, the run ends with the row marked "PARENT WEDGED in <step>".
//
// Everything that steers gRPC's start-up (GRPC_ENABLE_FORK_SUPPORT,
// GRPC_POLL_STRATEGY) is put in the environment at the top of main, before the
// first gRPC object exists, because gRPC reads it once at initialisation.

#include <grpc/fork.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* kMethod = "/probe.Echo/Echo";

struct Options {
  int port = 0;
  bool parent_used = false;   // --parent=used: one call before forking
  bool fork_support = false;  // --fork-support=1
  std::string poll = "epoll1";
  int rounds = 50;
  int children = 3;
  int calls = 4;
  int child_timeout_ms = 5000;
  int call_deadline_ms = 2000;     // each child call
  int parent_deadline_ms = 5000;   // each parent call
  // Stop early after this many rounds with any failure (0: never).  Failing
  // rounds are the slow ones (deadlines, timeouts); a clean configuration
  // never reaches the limit, so this only shortens runs already proven bad.
  int max_bad_rounds = 0;
  // --stacks-on-wedge: when the parent wedges, attach gdb to it and print
  // every thread's stack to stderr before ending the run.
  bool stacks_on_wedge = false;
  // --child-pool=local: children's channels use their own subchannel pool
  // instead of the process-wide one inherited from the parent, so a child
  // cannot pick up the parent's already-connected subchannel.
  bool child_local_pool = false;
};

// Exit codes of a child; kept in sync with the counting in the parent.
enum ChildCode : int { kChildOk = 0, kChildWrong = 1, kChildRpcError = 2 };

struct Tally {
  int rounds_run = 0;
  int child_ok = 0, child_wrong = 0, child_error = 0, child_hang = 0,
      child_hang_after_answers = 0, child_crash = 0;
  int parent_ok = 0, parent_failed = 0;
  std::string parent_wedged;  // the step the parent got stuck in, if any
  std::map<std::string, int> notes;  // distinct failure descriptions -> count
};

Options g_opt;
Tally g_tally;

// gRPC log lines that say fork support did not engage (fork support off,
// unsupported poller, or threads inside gRPC at grpc_prefork()).  Counted so
// the summary shows whether the fork handlers actually ran.
std::atomic<int> g_fork_handler_skipped{0};

void LogSink(gpr_log_func_args* args) {
  const std::string_view msg = args->message ? args->message : "";
  if (msg.find("skipping fork() handlers") != std::string_view::npos ||
      msg.find("Fork support not enabled") != std::string_view::npos ||
      msg.find("Fork support is only compatible") != std::string_view::npos) {
    g_fork_handler_skipped.fetch_add(1);
    return;
  }
  if (args->severity >= GPR_LOG_SEVERITY_ERROR) {
    std::fprintf(stderr, "[pid %d] grpc %s:%d: %s\n", getpid(), args->file,
                 args->line, args->message);
  }
}

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

std::string Describe(const grpc::Status& status) {
  return "code " + std::to_string(static_cast<int>(status.error_code())) +
         ": " + status.error_message();
}

struct CallOutcome {
  bool completed = false;  // false: the completion never arrived (wedged)
  grpc::Status status;
  std::string answer;
};

// One unary echo call with its own completion queue, so no queue or poller
// is left behind between calls (grpc_prefork() wants no gRPC activity).
// Waits `deadline + grace`; if the completion has not arrived by then the
// library is wedged and the caller decides what to do (the queue is leaked on
// purpose: shutting it down would block forever).
CallOutcome Echo(grpc::GenericStub& stub, const std::string& payload, int deadline_ms) {
  CallOutcome out;
  auto* ctx = new grpc::ClientContext;
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::milliseconds(deadline_ms));
  auto* cq = new grpc::CompletionQueue;
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  auto call = stub.PrepareUnaryCall(ctx, kMethod, request, cq);
  call->StartCall();
  call->Finish(&response, &out.status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  const auto wait_until = std::chrono::system_clock::now() +
                          std::chrono::milliseconds(deadline_ms + 2000);
  if (cq->AsyncNext(&tag, &ok, wait_until) !=
      grpc::CompletionQueue::NextStatus::GOT_EVENT) {
    call.release();  // leaked together with ctx and cq, see above
    return out;
  }
  out.completed = true;
  out.answer = ToString(response);
  call.reset();
  cq->Shutdown();
  while (cq->Next(&tag, &ok)) {
  }
  delete cq;
  delete ctx;
  return out;
}

std::shared_ptr<grpc::Channel> NewChannel(bool local_pool) {
  grpc::ChannelArguments args;
  if (local_pool) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(g_opt.port),
                                   grpc::InsecureChannelCredentials(), args);
}

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Body of a forked child.  Reports "<code> <detail>\n" on `report_fd` before
// tearing its channel down, so the parent can tell a hang during the calls
// from a hang while exiting.  Leaves with _exit: the parent's gRPC objects
// that were copied into this process must not be destroyed here.
[[noreturn]] void ChildMain(int child, int report_fd) {
  int code = kChildOk;
  std::string detail;
  {
    auto channel = NewChannel(g_opt.child_local_pool);
    grpc::GenericStub stub(channel);
    for (int k = 0; k < g_opt.calls && code == kChildOk; ++k) {
      const std::string payload = "w" + std::to_string(child) + "-" + std::to_string(k);
      CallOutcome r = Echo(stub, payload, g_opt.call_deadline_ms);
      if (!r.completed) {
        // Let the parent's timeout classify it as a hang.
        pause();
      }
      if (!r.status.ok()) {
        code = kChildRpcError;
        detail = "child rpc error: " + Describe(r.status);
      } else if (r.answer != payload) {
        code = kChildWrong;
        detail = "child wrong answer: sent '" + payload + "' got '" + r.answer + "'";
      }
    }
    WriteAll(report_fd, std::to_string(code) + " " + detail + "\n");
    close(report_fd);
  }
  _exit(code);
}

struct Child {
  pid_t pid = -1;
  int report_fd = -1;
  bool done = false;
};

std::string ReadReport(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Note(const std::string& what) { g_tally.notes[what]++; }

// One line per configuration; --header prints the matching column titles.
// hang(ex): children killed at the timeout, and in brackets how many of
// those had already received all their own answers (stuck while exiting).
void PrintHeader() {
  std::printf("%-6s %-4s %-6s %-6s %-7s %5s %5s %5s %8s %5s   %4s %5s\n", "parent", "fork",
              "poll", "c.pool", "rounds", "c.ok", "wrong", "error", "hang(ex)", "crash", "p.ok",
              "p.bad");
}

void PrintSummary() {
  const Tally& t = g_tally;
  const std::string hang =
      std::to_string(t.child_hang) + "(" + std::to_string(t.child_hang_after_answers) + ")";
  const std::string wedged =
      t.parent_wedged.empty() ? "" : "  PARENT WEDGED in " + t.parent_wedged;
  std::printf("%-6s %-4s %-6s %-6s %3d/%-3d %5d %5d %5d %8s %5d   %4d %5d%s\n",
              g_opt.parent_used ? "used" : "idle", g_opt.fork_support ? "1" : "-",
              g_opt.poll.c_str(), g_opt.child_local_pool ? "local" : "global", t.rounds_run,
              g_opt.rounds, t.child_ok, t.child_wrong, t.child_error, hang.c_str(),
              t.child_crash, t.parent_ok, t.parent_failed, wedged.c_str());
  std::fflush(stdout);
  const std::string tag = std::string("[") + (g_opt.parent_used ? "used" : "idle") +
                          " fork=" + (g_opt.fork_support ? "1" : "-") + " " +
                          g_opt.poll + " " +
                          (g_opt.child_local_pool ? "local" : "global") + "]";
  if (g_fork_handler_skipped.load() > 0) {
    std::fprintf(stderr, "probe-note %s gRPC skipped its fork handlers %d time(s)\n",
                 tag.c_str(), g_fork_handler_skipped.load());
  }
  for (const auto& [what, n] : t.notes) {
    std::fprintf(stderr, "probe-note %s %dx %s\n", tag.c_str(), n, what.c_str());
  }
  std::fflush(stderr);
}

// Children of the current round that have not been reaped yet; the watchdog
// kills them if the parent wedges, so no orphans outlive the probe.
std::vector<pid_t> g_live_children;

// Ends the run when the parent is stuck inside gRPC.  Nothing can be cleaned
// up safely after that, so the verdict so far is printed and the process
// leaves with _exit(3).
[[noreturn]] void ParentWedged(const std::string& step) {
  for (pid_t pid : g_live_children) kill(pid, SIGKILL);
  if (g_opt.stacks_on_wedge) {
    std::fprintf(stderr, "probe-stack parent stuck in %s; its threads:\n", step.c_str());
    std::fflush(stderr);
    // Only the frames, prefixed so they are easy to pick out of the log.
    const std::string cmd = "gdb -p " + std::to_string(getpid()) +
                            " -batch -ex 'thread apply all bt 25' 2>/dev/null"
                            " | grep -E '^(Thread|#)' | cut -c1-220 | sed 's/^/probe-stack /' >&2";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "probe-stack (gdb failed)\n");
    }
  }
  g_tally.parent_failed++;
  g_tally.parent_wedged = step;
  Note("parent stuck in " + step + "; run ended there");
  PrintSummary();
  _exit(3);
}

// The parent's steps that can block inside gRPC (grpc_prefork() waits for
// gRPC's own threads, channel teardown, ...) run under this watchdog: a
// plain thread outside gRPC that ends the run if a step overstays.  Forked
// children never touch it.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Arm(const char* step, std::chrono::milliseconds budget) {
    std::lock_guard lock(mu_);
    step_ = step;
    deadline_ = std::chrono::steady_clock::now() + budget;
    cv_.notify_one();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    step_ = nullptr;
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (step_ == nullptr) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout &&
                 step_ != nullptr && std::chrono::steady_clock::now() >= deadline_) {
        ParentWedged(step_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const char* step_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

Watchdog* g_watchdog = nullptr;

// Runs one parent step under the watchdog.
template <class F>
void Guarded(const char* step, F&& body) {
  g_watchdog->Arm(step, std::chrono::milliseconds(g_opt.parent_deadline_ms + 10000));
  body();
  g_watchdog->Disarm();
}

// Parent call that must succeed; a wedged call ends the run.
void ParentCall(grpc::GenericStub& stub, const std::string& payload, bool& round_ok,
                const char* when) {
  CallOutcome r;
  Guarded(when, [&] { r = Echo(stub, payload, g_opt.parent_deadline_ms); });
  if (!r.completed) ParentWedged(when);
  if (!r.status.ok()) {
    round_ok = false;
    Note(std::string(when) + ": rpc error " + Describe(r.status));
  } else if (r.answer != payload) {
    round_ok = false;
    Note(std::string(when) + ": wrong answer: sent '" + payload + "' got '" +
         r.answer + "'");
  }
}

// Returns true if anything in this round failed.
bool RunRound(int round) {
  std::shared_ptr<grpc::Channel> channel;
  Guarded("building the parent channel", [&] { channel = NewChannel(false); });
  auto stub = std::make_unique<grpc::GenericStub>(channel);
  bool parent_round_ok = true;
  if (g_opt.parent_used) {
    ParentCall(*stub, "p" + std::to_string(round) + "-before", parent_round_ok,
               "parent call before fork");
  }

  std::vector<Child> kids(static_cast<size_t>(g_opt.children));
  for (int c = 0; c < g_opt.children; ++c) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::exit(4);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (g_opt.fork_support) Guarded("grpc_prefork()", [] { grpc_prefork(); });
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(4);
    }
    if (pid == 0) {
      if (g_opt.fork_support) grpc_postfork_child();
      close(fds[0]);
      ChildMain(c, fds[1]);
    }
    g_live_children.push_back(pid);
    if (g_opt.fork_support) Guarded("grpc_postfork_parent()", [] { grpc_postfork_parent(); });
    close(fds[1]);
    kids[static_cast<size_t>(c)] = Child{pid, fds[0], false};
  }

  // Wait for all children; whatever is still running at the deadline is hung.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(g_opt.child_timeout_ms);
  bool bad = false;
  size_t remaining = kids.size();
  while (remaining > 0) {
    for (auto& k : kids) {
      if (k.done) continue;
      int status = 0;
      pid_t got = waitpid(k.pid, &status, WNOHANG);
      if (got == 0) continue;
      k.done = true;
      --remaining;
      std::string report = ReadReport(k.report_fd);
      close(k.report_fd);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildOk) bad = true;
      if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
          case kChildOk:
            g_tally.child_ok++;
            break;
          case kChildWrong:
            g_tally.child_wrong++;
            Note(report.size() > 2 ? report.substr(2) : "child wrong answer");
            break;
          case kChildRpcError:
            g_tally.child_error++;
            Note(report.size() > 2 ? report.substr(2) : "child rpc error");
            break;
          default:
            g_tally.child_crash++;
            Note("child exited with code " + std::to_string(WEXITSTATUS(status)));
        }
      } else if (WIFSIGNALED(status)) {
        g_tally.child_crash++;
        Note(std::string("child killed by signal ") + strsignal(WTERMSIG(status)));
      }
    }
    if (remaining == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (auto& k : kids) {
        if (k.done) continue;
        kill(k.pid, SIGKILL);
        int status = 0;
        waitpid(k.pid, &status, 0);
        k.done = true;
        --remaining;
        std::string report = ReadReport(k.report_fd);
        close(k.report_fd);
        g_tally.child_hang++;
        bad = true;
        if (report.rfind("0", 0) == 0) {
          g_tally.child_hang_after_answers++;
          Note("child hung after receiving all its own answers (while exiting)");
        } else if (!report.empty()) {
          Note("child hung after reporting: " + report);
        } else {
          Note("child hung before finishing its calls");
        }
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  g_live_children.clear();

  ParentCall(*stub, "p" + std::to_string(round) + "-after", parent_round_ok,
             "parent call after children");
  Guarded("destroying the parent channel", [&] {
    stub.reset();
    channel.reset();
  });
  if (parent_round_ok) {
    g_tally.parent_ok++;
  } else {
    g_tally.parent_failed++;
  }
  g_tally.rounds_run++;
  return bad || !parent_round_ok;
}

bool ParseFlag(const char* arg, const char* name, std::string& value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) == 0 && arg[n] == '=') {
    value = arg + n + 1;
    return true;
  }
  return false;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: probe --port=P [--parent=idle|used] [--fork-support=0|1]\n"
               "             [--poll=epoll1|poll] [--child-pool=global|local]\n"
               "             [--rounds=50] [--children=3] [--calls=4]\n"
               "             [--child-timeout-ms=5000] [--call-deadline-ms=3000]\n"
               "             [--parent-deadline-ms=5000] [--max-bad-rounds=0]\n"
               "             [--stacks-on-wedge] [--header]\n");
  std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const char* a = argv[i];
    if (std::strcmp(a, "--header") == 0) {
      PrintHeader();
      return 0;
    } else if (ParseFlag(a, "--port", v)) {
      g_opt.port = std::atoi(v.c_str());
    } else if (ParseFlag(a, "--parent", v)) {
      if (v != "idle" && v != "used") Usage();
      g_opt.parent_used = v == "used";
    } else if (ParseFlag(a, "--fork-support", v)) {
      g_opt.fork_support = v == "1";
    } else if (ParseFlag(a, "--poll", v)) {
      g_opt.poll = v;
    } else if (ParseFlag(a, "--child-pool", v)) {
      if (v != "global" && v != "local") Usage();
      g_opt.child_local_pool = v == "local";
    } else if (ParseFlag(a, "--rounds", v)) {
      g_opt.rounds = std::atoi(v.c_str());
    } else if (ParseFlag(a, "--children", v)) {
      g_opt.children = std::atoi(v.c_str());
    } else if (ParseFlag(a, "--calls", v)) {
      g_opt.calls = std::atoi(v.c_str());
    } else if (ParseFlag(a, "--child-timeout-ms", v)) {
      g_opt.child_timeout_ms = std::atoi(v.c_str());
    } else if (ParseFlag(a, "--call-deadline-ms", v)) {
      g_opt.call_deadline_ms = std::atoi(v.c_str());
    } else if (std::strcmp(a, "--stacks-on-wedge") == 0) {
      g_opt.stacks_on_wedge = true;
      // gdb runs as our own child; let it attach to us under Yama.
      prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    } else if (ParseFlag(a, "--parent-deadline-ms", v)) {
      g_opt.parent_deadline_ms = std::atoi(v.c_str());
    } else if (ParseFlag(a, "--max-bad-rounds", v)) {
      g_opt.max_bad_rounds = std::atoi(v.c_str());
    } else {
      Usage();
    }
  }
  if (g_opt.port <= 0 || g_opt.rounds <= 0 || g_opt.children <= 0 || g_opt.calls <= 0) Usage();

  // Before any gRPC object: gRPC reads these once, at initialisation.
  if (g_opt.fork_support) {
    setenv("GRPC_ENABLE_FORK_SUPPORT", "1", 1);
  } else {
    unsetenv("GRPC_ENABLE_FORK_SUPPORT");
  }
  setenv("GRPC_POLL_STRATEGY", g_opt.poll.c_str(), 1);
  // INFO so the "skipping fork() handlers" notices reach LogSink, which
  // counts those and prints only errors.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  gpr_set_log_function(LogSink);

  // Keep gRPC started for the whole run, as in a long-lived process: without
  // this, destroying the last channel at the end of a round would shut gRPC
  // down and the next round would start from scratch.
  g_watchdog = new Watchdog;
  grpc_init();

  int bad_rounds = 0;
  for (int round = 0; round < g_opt.rounds; ++round) {
    if (RunRound(round)) {
      ++bad_rounds;
      if (g_opt.max_bad_rounds > 0 && bad_rounds >= g_opt.max_bad_rounds) {
        Note("stopped early after " + std::to_string(bad_rounds) + " rounds with failures");
        break;
      }
    }
  }
  PrintSummary();
  std::fflush(nullptr);
  // Skip grpc_shutdown(): a library that is unhappy after the forks could
  // block here, and the verdict has been printed already.
  _exit(0);
}
