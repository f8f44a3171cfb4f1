/*
 * Runs a program as a child process with its standard input, output and error on pipes, optionally
 * after entering a named network namespace and a working directory. The constructor builds argv,
 * the environment and the pipes before fork, so the child makes only system calls before execve,
 * and then starts one reader thread per output pipe. Each reader appends to its Stream's data and
 * sets closed at end of file under m_mutex, notifying m_changed, which waitFor and
 * waitForPipesClosed wait on. reap stores the exit code once, and later calls see it and return
 * early.
 */
#include "childprocess/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quelnor::test {

namespace {

// The namespace name is appended to this directory, so netns "host" opens /var/run/netns/host.
constexpr const char* NETNS_DIR = "/var/run/netns/";
// waitpid has no time-out, so waitForExit polls with WNOHANG at this interval until its deadline.
constexpr auto REAP_POLL = std::chrono::milliseconds(10);
// Generous: only a pipe some other process keeps open waits this long.
constexpr auto PIPE_DRAIN_BOUND = std::chrono::seconds(10);
constexpr size_t READ_CHUNK = 4096;

// The text before the first '=', e.g. "PATH=/bin" gives "PATH"; an entry without '=' gives the
// whole string, because find returns npos and substr then takes everything.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

} // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
    if (options.argv.empty()) {
        throw std::invalid_argument("ChildProcess: no program");
    }
    // A child that stops reading must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    // Everything the child needs is made before fork: between fork and exec only system calls.
    std::vector<std::string> arguments = options.argv;
    // These pointers point into the local copy arguments, which must outlive execve; the final
    // null pointer ends the list as execve requires.
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Caller entries whose name matches an options.env entry are dropped and every options.env
    // entry is appended, so env {"LANG=C"} replaces the caller's LANG and places it at the end.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string& extra : options.env) {
            replaced = replaced || nameOf(extra) == nameOf(*e);
        }
        if (!replaced) {
            environment.emplace_back(*e);
        }
    }
    environment.insert(environment.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Opened in the parent so a bad name throws here instead of failing in the child; O_CLOEXEC
    // keeps this descriptor out of the program.
    int netnsFd = -1;
    if (!options.netns.empty()) {
        const std::string path = NETNS_DIR + options.netns;
        netnsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (netnsFd < 0) {
            throw std::runtime_error("ChildProcess: cannot open " + path + ": " + std::strerror(errno));
        }
    }
    // All six ends are close-on-exec; dup2 clears that flag on its copies, so the program keeps
    // only descriptors 0, 1 and 2 from these pipes.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("ChildProcess: pipe failed: ") + std::strerror(errno));
    }
    // Taken before fork, so the child does not need to touch the std::string.
    const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error(std::string("ChildProcess: fork failed: ") + std::strerror(errno));
    }
    // Child side: exit code 126 means the namespace or the directory could not be entered, and 127
    // means execve failed; waitForExit reports both like any other exit code.
    if (m_pid == 0) {
        if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (workDir != nullptr && ::chdir(workDir) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent closes the child's ends; while it still held out[1] or err[1], its readers would
    // never reach end of file.
    if (netnsFd >= 0) {
        ::close(netnsFd);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The write end of the child's standard input; write and closeInput use it.
    m_input = in[1];
    m_out.fd = out[0];
    m_err.fd = err[0];
    // The readers start only after both fds are set, because readLoop reads stream.fd straight
    // away.
    m_out.reader = std::thread([this] { readLoop(m_out); });
    m_err.reader = std::thread([this] { readLoop(m_err); });
}

// A child still running is killed, then waitpid blocks until it is gone. The readers can be joined
// after that because the child's write ends are closed; only another process holding a pipe can
// keep a reader blocked.
ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(m_pid, SIGKILL);
    }
    reap(true);
    closeInput();
    for (Stream* s : {&m_out, &m_err}) {
        if (s->reader.joinable()) {
            s->reader.join();
        }
        ::close(s->fd);
    }
}

// Reads up to READ_CHUNK bytes at a time and retries on EINTR. End of file or an error marks the
// stream closed and ends the thread; every chunk is appended under m_mutex and announced on
// m_changed.
void ChildProcess::readLoop(Stream& stream) {
    char buffer[READ_CHUNK];
    for (;;) {
        const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n <= 0) {
            stream.closed = true;
            m_changed.notify_all();
            return;
        }
        stream.data.append(buffer, static_cast<size_t>(n));
        m_changed.notify_all();
    }
}

// Loops because write may take fewer bytes than asked. Returns false on any error, e.g. EPIPE once
// the child closed its input (SIGPIPE is ignored), or EBADF after closeInput has set m_input to
// -1.
bool ChildProcess::write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_input, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Can be called more than once; closing gives the child end of file on its standard input.
void ChildProcess::closeInput() {
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
}

// Sends nothing once the child has been reaped.
void ChildProcess::sendSignal(int signal) {
    if (running()) {
        ::kill(m_pid, signal);
    }
}

// Returns a copy taken under the lock while the reader may still be appending.
std::string ChildProcess::output() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out.data;
}

std::string ChildProcess::errors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err.data;
}

// Counts matches that do not overlap: the search resumes after each match, so "aaaa" holds "aa"
// twice, not three times.
size_t ChildProcess::countOf(const std::string& s, const std::string& text, size_t from) {
    size_t count = 0;
    for (size_t at = s.find(text, from); at != std::string::npos; at = s.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

// The wait ends when enough matches arrived or the stream closed; the result then checks the count
// itself, so if "ok" is wanted twice and the child prints it once and exits, the result is false.
bool ChildProcess::waitFor(const Stream& stream, const std::string& text, std::chrono::milliseconds timeout,
                           size_t count, size_t from) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return countOf(stream.data, text, from) >= count || stream.closed; }) &&
           countOf(stream.data, text, from) >= count;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t count,
                                 size_t from) {
    return waitFor(m_out, text, timeout, count, from);
}

bool ChildProcess::waitForErrors(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(m_err, text, timeout, 1, 0);
}

// Exit status n gives n; death by signal 9 gives SIGNAL_EXIT_BASE + 9 = 137.
void ChildProcess::reap(bool block) {
    if (m_exitCode || m_pid <= 0) {
        return;
    }
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (r == m_pid) {
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : SIGNAL_EXIT_BASE + WTERMSIG(status);
    }
}

// A child that has ended is reaped here, so running() returns false from then on.
bool ChildProcess::running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    reap(false);
    return !m_exitCode;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<int> code;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reap(false);
            code = m_exitCode;
        }
        if (code) {
            // The code alone is not enough: the readers may still be draining, and output() must
            // be complete on return.
            waitForPipesClosed();
            return code;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(REAP_POLL);
    }
}

// The reader threads may still be draining the pipes when the child has been reaped.
void ChildProcess::waitForPipesClosed() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // If standard output has closed, standard error is the pipe still open, and the message names
    // it.
    if (!m_changed.wait_for(lock, PIPE_DRAIN_BOUND, [this] { return m_out.closed && m_err.closed; })) {
        throw std::runtime_error(std::string("ChildProcess: the program exited but its ") +
                                 (m_out.closed ? "standard error" : "standard output") + " was still open " +
                                 std::to_string(PIPE_DRAIN_BOUND.count()) +
                                 " s later (another process holds the pipe)");
    }
}

} // namespace quelnor::test
