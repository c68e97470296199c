// robot-cloud: an operator's stand-in for the cloud. It listens for robots'
// reverse tunnels over TLS and runs commands through them: from standard
// input, one per line, or a single one given with --once.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "tools/robot-cloud/commands.h"

namespace {

using robotagent::cloud::CloudPeer;
using robotagent::robotcloud::CommandSettings;

// Setup failures exit with 1 and a bad command line with 2. An interactive session ends with 0
// even if commands in it failed, while --once hands RunCommand's own result to the shell
// unchanged.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// An empty string means the flag was not given. Once ParseFlags has succeeded, either
// `generate_dir` is set or both `cert_file` and `key_file` are, and `once_words` is non-empty
// whenever `once` is true.
struct Flags {
  std::string listen = "127.0.0.1:8443";
  std::string cert_file;
  std::string key_file;
  std::string generate_dir;
  int timeout_seconds = 10;
  int wait_seconds = 30;
  bool once = false;
  std::vector<std::string> once_words;
};

const char kUsage[] =
    "usage: robot-cloud [--listen HOST:PORT] --cert FILE --key FILE [--timeout S]\n"
    "                   [--wait S] [--once COMMAND [ARGS...]]\n"
    "       robot-cloud --generate-certs DIR\n"
    "\n"
    "Listens for robots' reverse tunnels over TLS (default 127.0.0.1:8443) and runs\n"
    "commands through them, one per line from standard input, or the one given\n"
    "after --once.\n"
    "A command that needs a robot waits up to --wait seconds (default 30) for one.\n"
    "--timeout bounds each call through a tunnel (default 10 s).\n"
    "--generate-certs writes a throwaway CA (ca.pem) and a server certificate for\n"
    "localhost, 127.0.0.1 and ::1 (server.pem, server.key) into DIR and exits; robots\n"
    "must trust DIR/ca.pem.\n"
    "\n";

// Writes `*seconds` only on success, so a rejected value leaves the default standing. Zero is
// accepted.
bool ParseSeconds(const std::string& text, int* seconds) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    // stoi stops at the first character it cannot use: for "10s" it reports 2 used of 3, and the
    // text is refused instead of being read as 10.
    if (used != text.size() || value < 0) return false;
    *seconds = value;
    return true;
  } catch (const std::exception&) {
    // stoi throws when there is no number at all, as in "abc" or an empty text, and when the
    // number does not fit an int.
    return false;
  }
}

// Fills `flags`; false with a message on stderr for a bad command line.
bool ParseFlags(int argc, char** argv, Flags* flags) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the argument after the flag, whatever it looks like, and moves the loop's own `i` onto
    // it, so that the next round starts behind the value. `arg` still refers to the flag, which
    // lets later messages name it.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        std::cerr << "robot-cloud: " << arg << " needs a value\n";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string text;
    if (arg == "--listen") {
      if (!value(&flags->listen)) return false;
    } else if (arg == "--cert") {
      if (!value(&flags->cert_file)) return false;
    } else if (arg == "--key") {
      if (!value(&flags->key_file)) return false;
    } else if (arg == "--generate-certs") {
      if (!value(&flags->generate_dir)) return false;
    } else if (arg == "--timeout" || arg == "--wait") {
      if (!value(&text)) return false;
      int* target = arg == "--timeout" ? &flags->timeout_seconds : &flags->wait_seconds;
      if (!ParseSeconds(text, target)) {
        std::cerr << "robot-cloud: " << arg << " takes whole seconds, not " << text << "\n";
        return false;
      }
    } else if (arg == "--once") {
      flags->once = true;
      // All that follows --once belongs to the command, so the tool's own flags must come before
      // it: "--once ping --wait 5" yields the words ping, --wait and 5, and the wait keeps its
      // default.
      flags->once_words.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      if (flags->once_words.empty()) {
        std::cerr << "robot-cloud: --once needs a command\n";
        return false;
      }
      break;
    } else {
      std::cerr << "robot-cloud: unknown argument " << arg << "\n";
      return false;
    }
  }
  // Checked after the loop because flags may come in any order.
  if (flags->generate_dir.empty() && (flags->cert_file.empty() || flags->key_file.empty())) {
    std::cerr << "robot-cloud: --cert and --key are needed (or --generate-certs DIR)\n";
    return false;
  }
  return true;
}

// False if the file cannot be opened, with `contents` untouched. An empty file counts as read and
// gives an empty string.
bool ReadFile(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *contents = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

int GenerateCerts(const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "robot-cloud: cannot create " << dir << ": " << ec.message() << "\n";
    return kExitFailed;
  }
  std::string error;
  auto pki = robotagent::cloud::MakeLocalhostPki(&error);
  // The files are written only if the certificates were made; whichever step fails, its reason is
  // in `error`.
  if (!pki || !robotagent::cloud::WritePkiFiles(dir, *pki, &error)) {
    std::cerr << "robot-cloud: " << error << "\n";
    return kExitFailed;
  }
  std::cout << "wrote " << dir << "/ca.pem, ca.key, server.pem, server.key\n"
            << "run: robot-cloud --cert " << dir << "/server.pem --key " << dir << "/server.key\n"
            << "robots must trust " << dir << "/ca.pem\n";
  return kExitOk;
}

// Gives, for example, "#1 hostname=rb-7 robotname=fake from " and the peer's address. A key the
// robot did not send is left out, and one with several values appears once for each.
std::string Describe(const robotagent::cloud::Tunnel& tunnel) {
  std::string text = "#" + std::to_string(tunnel.id());
  for (const char* key : {"hostname", "robotname"}) {
    for (const auto& value : robotagent::cloud::MetadataValues(tunnel.opening_metadata(), key)) {
      text += std::string(" ") + key + "=" + value;
    }
  }
  return text + " from " + tunnel.peer();
}

// Two threads share `peer`: the announcer takes tunnels from AcceptTunnel while this one runs
// commands until end of input, "quit" or "exit".
int Interactive(CloudPeer& peer, const CommandSettings& settings) {
  // Reports each robot as it connects, until the peer shuts down.
  std::atomic<bool> stopping{false};
  // The lambda holds references to `peer` and to the local `stopping`, so the thread must be
  // joined before this function returns.
  std::thread announcer([&] {
    while (!stopping) {
      // The hour only bounds one wait; a null result leads back to the test of `stopping`.
      auto tunnel = peer.AcceptTunnel(std::chrono::hours(1));
      if (tunnel != nullptr) std::cerr << "robot connected: " << Describe(*tunnel) << std::endl;
    }
  });
  // Piped input gets no prompts, which would otherwise mix with the command output.
  const bool prompt = ::isatty(STDIN_FILENO) != 0;
  std::string line;
  for (;;) {
    if (prompt) std::cout << "robot-cloud> " << std::flush;
    if (!std::getline(std::cin, line)) break;
    auto words = robotagent::robotcloud::SplitWords(line);
    // A blank line gives no words, so the emptiness test must come before front().
    if (!words.empty() && (words.front() == "quit" || words.front() == "exit")) break;
    robotagent::robotcloud::RunCommand(peer, words, settings, std::cout, std::cerr);
    // Standard output into a pipe is buffered; flushing lets a program driving the tool see each
    // answer before it sends the next line.
    std::cout << std::flush;
  }
  // Must be set before Shutdown: an announcer woken while this is still false would go back to
  // AcceptTunnel.
  stopping = true;
  peer.Shutdown();  // wakes the announcer
  announcer.join();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  // Help is recognised only as the first argument. It goes to standard output with success,
  // whereas the usage after a bad command line goes to stderr.
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage << robotagent::robotcloud::CommandHelp();
    return kExitOk;
  }
  if (!ParseFlags(argc, argv, &flags)) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  // Comes before the certificate files are read, since this mode does not require --cert or --key.
  if (!flags.generate_dir.empty()) return GenerateCerts(flags.generate_dir);

  robotagent::cloud::PeerOptions options;
  options.listen_address = flags.listen;
  options.end_when_robot_closes = true;
  if (!ReadFile(flags.cert_file, &options.server_cert_pem) ||
      !ReadFile(flags.key_file, &options.server_key_pem)) {
    std::cerr << "robot-cloud: cannot read " << flags.cert_file << " or " << flags.key_file << "\n";
    return kExitFailed;
  }
  std::string error;
  auto peer = CloudPeer::Start(options, &error);
  if (peer == nullptr) {
    std::cerr << "robot-cloud: " << error << "\n";
    return kExitFailed;
  }
  // Status goes to stderr, leaving standard output to the commands' results.
  std::cerr << "robot-cloud: listening on " << flags.listen << " (port " << peer->port() << ")"
            << std::endl;

  // With "--wait 0" a command that needs a robot fails at once if none is connected.
  CommandSettings settings;
  settings.call_timeout = std::chrono::seconds(flags.timeout_seconds);
  // A command that needs a robot waits for one to connect, in both modes, so
  // commands piped in right after start-up find the robot.
  settings.robot_wait = std::chrono::seconds(flags.wait_seconds);
  if (flags.once) {
    // The result is kept so that the peer can be shut down before it becomes the exit code.
    int code =
        robotagent::robotcloud::RunCommand(*peer, flags.once_words, settings, std::cout, std::cerr);
    peer->Shutdown();
    return code;
  }
  return Interactive(*peer, settings);
}
