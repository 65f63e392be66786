// The fault simulation: the real core, real files and a real SQLite database
// under a backend that fails at random, an agent restarted and killed at
// random points, and a reader that checks at every moment that the
// configuration and the outbox parse. At the end one clean poll; then every
// unit of usage written must have reached the backend once, with its final
// token count, and nothing else. Prints one line with the counts; exits 0
// when nothing was lost or invented and every look at the files parsed.
//
//   fault_simulation [--seconds N] [--seed N]
//
// The agent runs as a child process of this program (the same executable
// with --agent HOME), with time-outs of a second so that stalls stay short.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "collect/clock.h"
#include "collect/collector.h"
#include "config/config.h"
#include "sync/outbox.h"
#include "sync/quel_app.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

const char* const API_KEY = "sim-key";
// Every exchange fails after about a second without data.
constexpr PollTimeouts SHORT_TIMEOUTS{.upload = {1, 1}, .totals = {1, 1}};
// Longer than the time-out, with libcurl's averaging of the rate on top.
constexpr auto STALL = 7s;
// A second request within this time after an accepted one is the next chunk
// of the same upload.
constexpr auto SAME_UPLOAD = 300ms;
// The agent reports each finished poll as one byte on this descriptor.
constexpr int POLL_REPORT_FD = 3;
constexpr int LOGS = 6;

// ---------------------------------------------------------------------------
// The agent

class SilentView : public StatusView {
 public:
  void set_title(const std::string&) override {}
  void set_today_spend(double) override {}
  void set_menu_text(MenuText, const std::string&) override {}
  void notify(const std::string&, const std::string&, const std::string&) override {}
};

[[noreturn]] void run_agent(const fs::path& home) {
  SystemClock clock;
  SilentView view;
  QuelApp app(home, view, clock, DEFAULT_BACKEND, SHORT_TIMEOUTS);
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  while (true) {
    const char outcome = app.poll() ? '+' : '-';
    if (::write(POLL_REPORT_FD, &outcome, 1) != 1) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
  }
}

// The agent's process, started and ended by the simulation.
class AgentProcess {
 public:
  explicit AgentProcess(fs::path home) : _home(std::move(home)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    _reports = ends[0];
    _report_end = ends[1];
    ::fcntl(_reports, F_SETFL, O_NONBLOCK);
  }
  ~AgentProcess() {
    stop(SIGKILL);
    ::close(_reports);
    ::close(_report_end);
  }

  void start() {
    const std::lock_guard lock(_mutex);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(_report_end, POLL_REPORT_FD);  // dup2 clears close-on-exec
      ::execl("/proc/self/exe", "fault_simulation", "--agent", _home.c_str(), nullptr);
      std::_Exit(127);
    }
    _pid = child;
  }

  // Sends `signal` to the running agent; false when none runs.
  bool signal(int signal) {
    const std::lock_guard lock(_mutex);
    return _pid > 0 && ::kill(_pid, signal) == 0;
  }

  // Reaps an agent that ended; false while it runs. `unexpected` counts
  // ends that were not ours.
  bool reap_if_ended() {
    const std::lock_guard lock(_mutex);
    int status = 0;
    if (_pid <= 0 || ::waitpid(_pid, &status, WNOHANG) != _pid) return false;
    _pid = 0;
    if (!WIFSIGNALED(status) || (WTERMSIG(status) != SIGKILL && WTERMSIG(status) != SIGTERM)) {
      ++unexpected_ends;
    }
    return true;
  }

  void stop(int with) {
    pid_t pid;
    {
      const std::lock_guard lock(_mutex);
      pid = std::exchange(_pid, 0);
    }
    if (pid <= 0) return;
    ::kill(pid, with);
    ::waitpid(pid, nullptr, 0);
  }

  // Polls reported so far.
  int polls() {
    char buffer[256];
    ssize_t got;
    while ((got = ::read(_reports, buffer, sizeof buffer)) > 0) _polls += static_cast<int>(got);
    return _polls;
  }

  int unexpected_ends = 0;

 private:
  fs::path _home;
  std::mutex _mutex;
  pid_t _pid = 0;
  int _reports = -1;
  int _report_end = -1;
  int _polls = 0;
};

// ---------------------------------------------------------------------------
// The backend

enum class Fault { none, refused, status_500, status_204, stall, middle_chunk };
constexpr Fault INJECTED[] = {Fault::refused, Fault::status_500, Fault::status_204, Fault::stall,
                              Fault::middle_chunk};

const char* name_of(Fault fault) {
  switch (fault) {
    case Fault::refused:
      return "refused";
    case Fault::status_500:
      return "500";
    case Fault::status_204:
      return "204";
    case Fault::stall:
      return "stall";
    case Fault::middle_chunk:
      return "middle chunk";
    default:
      return "none";
  }
}

int64_t token_total(const nlohmann::json& event) {
  return event.value("input_tokens", int64_t{0}) + event.value("output_tokens", int64_t{0}) +
         event.value("cache_tokens", int64_t{0});
}

// A backend on loopback that keeps, per event key, the largest token total
// it stored, and fails the uploads it is told to fail.
class FlakyBackend {
 public:
  // `on_upload` runs as each upload arrives, before it is answered.
  explicit FlakyBackend(std::function<void()> on_upload) : _on_upload(std::move(on_upload)) {
    listen(0);
  }
  ~FlakyBackend() { stop_listening(); }

  int port() const { return _port; }

  // The next upload fails as `fault` says (a middle chunk: the first second
  // chunk of an upload). Refusing stops listening until serve(). False, and
  // nothing done, while another fault waits or the backend refuses.
  bool arm(Fault fault) {
    {
      const std::lock_guard lock(_mutex);
      if (_armed != Fault::none || !_server) return false;
      if (fault != Fault::refused) {
        _armed = fault;
        _first_chunk_at.reset();
        return true;
      }
      ++injected[Fault::refused];
    }
    stop_listening();
    return true;
  }

  // Listens again and fails nothing more.
  void serve() {
    {
      const std::lock_guard lock(_mutex);
      _armed = Fault::none;
    }
    if (!_server) listen(_port);
  }

  bool refusing() const { return !_server; }

  std::map<std::string, int64_t> stored() const {
    const std::lock_guard lock(_mutex);
    return _stored;
  }

  std::map<Fault, int> injected;  // guarded by _mutex while serving

 private:
  void listen(int port) {
    _server = std::make_unique<httplib::Server>();
    _server->Post("/api/ingest.php",
                  [this](const httplib::Request& in, httplib::Response& out) { upload(in, out); });
    _server->Get("/api/usage.php", [](const httplib::Request&, httplib::Response& out) {
      out.set_content(R"({"ok": true, "today": {"cost_usd": 1}, "totals": {"cost_usd": 2}})",
                      "application/json");
    });
    if (port == 0) {
      _port = _server->bind_to_any_port("127.0.0.1");
    } else if (!_server->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("cannot listen again on the backend's port");
    }
    _thread = std::thread([server = _server.get()] { server->listen_after_bind(); });
    while (!_server->is_running()) std::this_thread::sleep_for(1ms);
  }

  void stop_listening() {
    if (!_server) return;
    _server->stop();
    _thread.join();
    _server.reset();
  }

  Fault take_fault() {
    const std::lock_guard lock(_mutex);
    Fault fault = _armed;
    if (fault == Fault::middle_chunk) {
      const auto now = Steady::now();
      if (!_first_chunk_at || now - *_first_chunk_at > SAME_UPLOAD) {
        _first_chunk_at = now;  // this one passes; a next chunk at once fails
        return Fault::none;
      }
      fault = Fault::status_500;
      ++injected[Fault::middle_chunk];
    } else if (fault != Fault::none) {
      ++injected[fault];
    }
    _armed = Fault::none;
    return fault;
  }

  void store(const std::string& body) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("events")) return;
    const std::lock_guard lock(_mutex);
    for (const auto& event : parsed["events"]) {
      int64_t& kept = _stored[event["event_key"].get<std::string>()];
      kept = std::max(kept, token_total(event));
    }
  }

  void upload(const httplib::Request& in, httplib::Response& out) {
    _on_upload();
    switch (take_fault()) {
      case Fault::status_500:
        out.status = 500;
        return;
      case Fault::status_204:
        out.status = 204;
        return;
      case Fault::stall:
        // Stored, but answered after the agent gave up: sent again later.
        store(in.body);
        std::this_thread::sleep_for(STALL);
        break;
      default:
        store(in.body);
    }
    out.set_content(R"({"ok": true})", "application/json");
  }

  std::function<void()> _on_upload;
  std::unique_ptr<httplib::Server> _server;
  std::thread _thread;
  int _port = 0;
  mutable std::mutex _mutex;
  Fault _armed = Fault::none;
  std::optional<Steady::time_point> _first_chunk_at;
  std::map<std::string, int64_t> _stored;
};

// ---------------------------------------------------------------------------
// Looking at the files

std::optional<std::string> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the configuration and the outbox over and over while the agent
// writes them, counting the looks and those that did not parse.
class FileWatcher {
 public:
  explicit FileWatcher(const fs::path& home)
      : _files{config_path(home), outbox_path(home)}, _thread([this] { watch(); }) {}
  ~FileWatcher() {
    _stop = true;
    _thread.join();
  }
  long looks() const { return _looks; }
  long unparsable() const { return _unparsable; }

 private:
  void watch() {
    while (!_stop) {
      for (const fs::path& file : _files) {
        const std::optional<std::string> text = contents(file);
        if (!text) continue;  // not written yet, or no usage waiting
        ++_looks;
        if (!nlohmann::json::parse(*text, nullptr, false).is_object()) {
          ++_unparsable;
          std::fprintf(stderr, "%s did not parse: %s\n", file.c_str(), text->c_str());
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const std::vector<fs::path> _files;
  std::atomic<bool> _stop = false;
  std::atomic<long> _looks = 0;
  std::atomic<long> _unparsable = 0;
  std::thread _thread;
};

// Calls `on_save` whenever a temporary file of a save appears in the data
// directory: the moment a save is under way.
class SaveWatcher {
 public:
  SaveWatcher(const fs::path& dir, std::function<void()> on_save)
      : _fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), _on_save(std::move(on_save)) {
    ::inotify_add_watch(_fd, dir.c_str(), IN_CREATE);
    _thread = std::thread([this] { watch(); });
  }
  ~SaveWatcher() {
    _stop = true;
    _thread.join();
    ::close(_fd);
  }

 private:
  void watch() {
    alignas(inotify_event) char buffer[4096];
    while (!_stop) {
      pollfd ready{.fd = _fd, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t got = ::read(_fd, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).ends_with(".tmp")) _on_save();
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int _fd;
  std::function<void()> _on_save;
  std::atomic<bool> _stop = false;
  std::thread _thread;
};

// ---------------------------------------------------------------------------
// Writing usage

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// What Claude Code and Cursor leave on disk, written unit by unit, with the
// final token total of every unit noted. A log is truncated or replaced only
// once everything in it was read and committed, and then grows only below
// the position read so far until the agent has noticed, so that no unit is
// gone from disk before the agent could see it.
class UsageWriter {
 public:
  UsageWriter(const fs::path& home, std::mt19937& random) : _home(home), _random(random) {
    for (int i = 0; i < LOGS; ++i) {
      const fs::path path = home / ".claude/projects" / ("p" + std::to_string(i % 2)) /
                            ("session-" + std::to_string(i) + ".jsonl");
      fs::create_directories(path.parent_path());
      std::ofstream(path).flush();
      _logs.push_back({path, -1});
    }
    const fs::path db_path = cursor_db_path(BUILD_PLATFORM, home, {});
    fs::create_directories(db_path.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    _db.reset(db);
    exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE ItemTable(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
        "CREATE TABLE cursorDiskKV(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);");
  }

  // One step of writing.
  void step() {
    const Config cfg = load_config(_home);
    release_guards(cfg);
    const int pick = static_cast<int>(_random() % 100);
    if (pick < 60) {
      response(free_log(0));
    } else if (pick < 75) {
      filler(free_log(0));
    } else if (pick < 76) {
      const int count = 600 + static_cast<int>(_random() % 700);  // several uploads' worth
      Log* log = free_log(count * 400);
      for (int i = 0; i < count && log; ++i) response(log, Split::no);
    } else if (pick < 90) {
      // Bubbles written before the agent first saw the database are history it skips.
      if (cfg.contains("cursor_last_rowid") && !cfg["cursor_last_rowid"].is_null()) bubbles();
    } else if (pick < 95) {
      truncate(cfg);
    } else {
      replace(cfg);
    }
  }

  const std::map<std::string, int64_t>& written() const { return _written; }

 private:
  struct Log {
    fs::path path;
    int64_t grow_below;  // -1, or the size it must stay under until re-read
  };
  enum class Split { maybe, no };

  void exec(const char* sql) { sqlite3_exec(_db.get(), sql, nullptr, nullptr, nullptr); }

  static int64_t size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
  }

  static std::optional<int64_t> committed(const Config& cfg, const fs::path& path) {
    const auto offsets = cfg.find("claude_offsets");
    if (offsets == cfg.end() || !offsets->is_object()) return std::nullopt;
    const auto offset = offsets->find(path.string());
    if (offset == offsets->end() || !offset->is_number_integer()) return std::nullopt;
    return offset->get<int64_t>();
  }

  void release_guards(const Config& cfg) {
    for (Log& log : _logs) {
      if (log.grow_below < 0) continue;
      const std::optional<int64_t> at = committed(cfg, log.path);
      if (at && *at < log.grow_below) log.grow_below = -1;
    }
  }

  // A random log that may grow by `bytes` more (a line at most when 0).
  Log* free_log(int64_t bytes) {
    Log& log = _logs[_random() % _logs.size()];
    const int64_t room = std::max<int64_t>(bytes, 4096);
    if (log.grow_below >= 0 && size_of(log.path) + room >= log.grow_below) return nullptr;
    return &log;
  }

  std::string response_lines(int copies) {
    const int unit = _next_unit++;
    const std::string id = std::to_string(unit);
    const int64_t input = 1 + static_cast<int64_t>(_random() % 5000);
    const int64_t cache = static_cast<int64_t>(_random() % 20000);
    int64_t output = 0;
    std::string lines;
    for (int copy = 0; copy < copies; ++copy) {
      output += 1 + static_cast<int64_t>(_random() % 800);
      lines += R"({"type": "assistant", "uuid": "line-)" + id + "-" + std::to_string(copy) +
               R"(", "sessionId": "sim", "timestamp": "2026-12-15T10:00:00Z", "requestId": "req_)" +
               id + R"(", "message": {"id": "msg_)" + id +
               R"(", "model": "claude-sonnet-4-5", "usage": {"input_tokens": )" +
               std::to_string(input) + R"(, "output_tokens": )" + std::to_string(output) +
               R"(, "cache_read_input_tokens": )" + std::to_string(cache) + "}}}\n";
    }
    _written["msg_" + id + ":req_" + id] = input + output + cache;
    return lines;
  }

  // A response streamed as one to three copies; a line may reach the disk
  // in two writes, so that a poll sees half of it.
  void response(Log* log, Split split = Split::maybe) {
    if (!log) return;
    const std::string lines = response_lines(1 + static_cast<int>(_random() % 3));
    std::ofstream out(log->path, std::ios::app | std::ios::binary);
    if (split == Split::maybe && _random() % 3 == 0) {
      const size_t cut = 1 + _random() % (lines.size() - 1);
      out << lines.substr(0, cut) << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(_random() % 40));
      out << lines.substr(cut);
    } else {
      out << lines;
    }
  }

  void filler(Log* log) {
    if (!log) return;
    std::ofstream(log->path, std::ios::app | std::ios::binary)
        << R"({"type": "user", "message": {"role": "user", "content": ")"
        << std::string(200 + _random() % 1500, 'x') << "\"}}\n";
  }

  void bubbles() {
    const int count = 1 + static_cast<int>(_random() % 4);
    exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      const std::string key = "bubbleId:composer-" + std::to_string(_random() % 3) + ":bubble-" +
                              std::to_string(_next_bubble++);
      const size_t length = 1 + _random() % 3000;
      const std::string value = R"({"type": 2, "text": ")" + std::string(length, 'y') +
                                R"(", "createdAt": "2026-12-15T10:00:00Z"})";
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(_db.get(), "INSERT INTO cursorDiskKV(key, value) VALUES (?, ?)", -1,
                         &insert, nullptr);
      sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_finalize(insert);
      _written[key] = std::max<int64_t>(1, static_cast<int64_t>(length) / 4);
    }
    exec("COMMIT");
  }

  // A log whose every byte was read and committed, else none.
  Log* settled_log(const Config& cfg) {
    Log& log = _logs[_random() % _logs.size()];
    const int64_t size = size_of(log.path);
    if (log.grow_below >= 0 || size < 4096 || committed(cfg, log.path) != size) return nullptr;
    return &log;
  }

  void truncate(const Config& cfg) {
    Log* log = settled_log(cfg);
    if (!log) return;
    log->grow_below = size_of(log->path);
    fs::resize_file(log->path, 0);
    ++truncated;
  }

  // Replaced by a new, shorter file, as an editor saves one.
  void replace(const Config& cfg) {
    Log* log = settled_log(cfg);
    if (!log) return;
    const int64_t old_size = size_of(log->path);
    const std::string lines = response_lines(1 + static_cast<int>(_random() % 2));
    const fs::path fresh = log->path.parent_path() / ".replacement";
    std::ofstream(fresh, std::ios::binary) << lines;
    log->grow_below = old_size;
    fs::rename(fresh, log->path);
    ++replaced;
  }

 public:
  int truncated = 0;
  int replaced = 0;

 private:
  fs::path _home;
  std::mt19937& _random;
  std::vector<Log> _logs;
  std::unique_ptr<sqlite3, CloseDatabase> _db;
  std::map<std::string, int64_t> _written;
  int _next_unit = 0;
  int _next_bubble = 0;
};

// ---------------------------------------------------------------------------
// The run

struct Options {
  int seconds = 30;
  unsigned seed = 1;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") {
      options.seconds = std::stoi(argv[i + 1]);
    } else if (name == "--seed") {
      options.seed = static_cast<unsigned>(std::stoul(argv[i + 1]));
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return options;
}

int simulate(const Options& options) {
  std::mt19937 random(options.seed);
  TempDir home;
  AgentProcess agent(home.path());
  std::atomic<bool> kill_mid_poll = false;
  std::atomic<bool> kill_mid_save = false;
  std::atomic<int> kills_mid_poll = 0;
  std::atomic<int> kills_mid_save = 0;
  const auto kill_if_armed = [&agent](std::atomic<bool>& armed, std::atomic<int>& kills) {
    if (armed.exchange(false) && agent.signal(SIGKILL)) ++kills;
  };
  FlakyBackend backend([&] { kill_if_armed(kill_mid_poll, kills_mid_poll); });
  if (!save_config(Config{{"backend", "http://127.0.0.1:" + std::to_string(backend.port())},
                          {"api_key", API_KEY}},
                   home.path())) {
    std::fprintf(stderr, "cannot write the configuration\n");
    return 1;
  }
  UsageWriter writer(home.path(), random);
  FileWatcher files(home.path());
  SaveWatcher saves(app_dir(home.path()), [&] { kill_if_armed(kill_mid_save, kills_mid_save); });

  int restarts = 0;
  auto refused_until = Steady::now();
  agent.start();
  const auto end = Steady::now() + std::chrono::seconds(options.seconds);
  while (Steady::now() < end) {
    writer.step();
    const int pick = static_cast<int>(random() % 100);
    if (pick < 3) {
      const Fault fault = INJECTED[random() % std::size(INJECTED)];
      if (backend.arm(fault) && fault == Fault::refused) {
        refused_until = Steady::now() + std::chrono::milliseconds(300 + random() % 1500);
      }
    } else if (pick < 4) {
      kill_mid_poll = true;
    } else if (pick < 5) {
      kill_mid_save = true;
    } else if (pick < 6 && agent.signal(SIGTERM)) {
      ++restarts;
    }
    if (backend.refusing() && Steady::now() >= refused_until) backend.serve();
    if (agent.reap_if_ended()) agent.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
  }

  // The end: no more faults, the agent stopped, and one clean poll.
  kill_mid_poll = kill_mid_save = false;
  backend.serve();
  agent.stop(SIGTERM);
  SystemClock clock;
  SilentView view;
  QuelApp final_app(home.path(), view, clock, DEFAULT_BACKEND);
  const bool final_poll_ok = final_app.poll();

  const std::map<std::string, int64_t> stored = backend.stored();
  const std::map<std::string, int64_t>& written = writer.written();
  long lost = 0, invented = 0;
  for (const auto& [key, total] : written) {
    const auto found = stored.find(key);
    if (found == stored.end() || found->second < total) ++lost;
  }
  for (const auto& [key, total] : stored) {
    const auto found = written.find(key);
    if (found == written.end() || found->second < total) ++invented;
  }
  std::string faults;
  for (const Fault fault : INJECTED) {
    faults += (faults.empty() ? "" : ", ") + std::string(name_of(fault)) + " " +
              std::to_string(backend.injected[fault]);
  }
  std::printf(
      "fault simulation: %d polls; faults: %s; log truncations %d, replacements %d; "
      "restarts %d; kills %d (mid-poll %d, mid-save %d); units written %zu, accepted %zu, "
      "lost %ld, invented %ld; %ld looks at config.json and the outbox, %ld unparsable\n",
      agent.polls(), faults.c_str(), writer.truncated, writer.replaced, restarts,
      kills_mid_poll + kills_mid_save, kills_mid_poll.load(), kills_mid_save.load(), written.size(),
      stored.size(), lost, invented, files.looks(), files.unparsable());
  if (!final_poll_ok) std::fprintf(stderr, "the final clean poll failed\n");
  if (agent.unexpected_ends > 0)
    std::fprintf(stderr, "the agent ended by itself %d times\n", agent.unexpected_ends);
  const bool sound = final_poll_ok && lost == 0 && invented == 0 && files.unparsable() == 0 &&
                     agent.unexpected_ends == 0;
  return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--agent") run_agent(argv[2]);
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: fault_simulation [--seconds N] [--seed N]\n");
    return 2;
  }
  return simulate(*options);
}
