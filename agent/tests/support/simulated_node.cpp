/*
 * Plays a node for the agent's tests: a folder with hook scripts, an OS version and a boot ID, in
 * which the real agent program runs as a child process. The constructor lays out the files,
 * start() launches the agent on them, and the hooks and the test then talk through small files in
 * the same folder: logs of installs and reboots, a standby version, and holds that pause a hook.
 * wait_until() does the kubelet's part by restarting agents that have ended while a condition is
 * awaited. The free functions after the class build cluster objects and read them back.
 */
#include "simulated_node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json.hpp>
#include "testcluster/logged_process.hpp"
#include <openssl/evp.h>


namespace agent_test {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed, and so flushed, before the mode is set. Existing content is
// replaced. By default the owner alone may read and write.
void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// A file that cannot be opened reads as empty text. Callers count on this: no log yet means no
// lines, and no waiting file means no held hook.
std::string read_file(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

const fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// The default installer: logs what it got, then stages the version.
constexpr const char* default_installer = R"(
image_sum=none
if [ -n "$NODEOS_IMAGE" ]; then image_sum=$(sha256sum "$NODEOS_IMAGE" | cut -d' ' -f1); fi
echo "$NODEOS_OPERATION $NODEOS_VERSION $image_sum $NODEOS_CHECKSUM" >> "$NODE_DIR/installs.log"
if [ -n "$NODE_REBOOTS" ]; then
  echo "VERSION_ID=$NODEOS_VERSION" > "$NODE_DIR/standby"
else
  echo "VERSION_ID=$NODEOS_VERSION" > "$NODE_DIR/os-release"
fi
)";

// Below a host root only the shell is there, so this installer gets by with its builtins.
constexpr const char* host_root_installer = R"(
[ -z "$NODEOS_IMAGE" ] || [ -f "$NODEOS_IMAGE" ] || { echo "no image at $NODEOS_IMAGE"; exit 9; }
echo "$NODEOS_OPERATION $NODEOS_VERSION $NODEOS_IMAGE" >> /installs.log
echo "VERSION_ID=$NODEOS_VERSION" > /etc/os-release
)";

// A root folder in which /bin/sh runs: the shell and the libraries it loads, as ldd names them.
void make_host_root(const fs::path& root) {
    for (const char* folder : {"bin", "etc/nodeos/hooks", "var/lib/nodeos-agent"}) fs::create_directories(root / folder);
    // The shell comes first in the list and is copied apart from the rest. canonical() follows the
    // link that /bin/sh often is, so that a real file is copied.
    std::vector<std::string> files{fs::canonical("/bin/sh").string()};
    if (FILE* listing = ::popen("ldd /bin/sh", "r")) {
        char line[512];
        // A library's path runs from the first slash to the next blank: "libc.so.6 =>
        // /lib/libc.so.6 (0x7f00)" gives /lib/libc.so.6. Lines without a slash, such as the one
        // for the kernel's virtual library, name no file to copy.
        while (std::fgets(line, sizeof line, listing) != nullptr) {
            const std::string text(line);
            const auto start = text.find('/');
            if (start == std::string::npos) continue;
            files.push_back(text.substr(start, text.find_first_of(" \n", start) - start));
        }
        ::pclose(listing);
    }
    fs::copy_file(files.front(), root / "bin" / "sh");
    for (std::size_t index = 1; index < files.size(); ++index) {
        // relative_path() drops the leading slash; joined as it is, an absolute path would replace
        // `root` and the copy would land on the machine's own library.
        const fs::path target = root / fs::path(files[index]).relative_path();
        fs::create_directories(target.parent_path());
        fs::copy_file(files[index], target, fs::copy_options::overwrite_existing);
    }
}

// Every hook starts with this. `hold HOOK [VERSION [queued]]` waits while the test holds the hook
// (only while the node runs VERSION, when the hold names one), after telling it the PID; with
// "queued" it only tells, and what is held is the reboot the hook queued. Builtins only until a
// hold is armed, so that it runs below a host root too; it gives up after two minutes, so that no
// test leaves a hook behind for long.
constexpr const char* hold_function = R"(
hold() {
  [ -f "$NODE_DIR/hold/$1" ] || return 0
  [ ! -f "$NODE_DIR/hold/$1.go" ] || return 0
  read -r only < "$NODE_DIR/hold/$1" || only=""
  [ -z "$only" ] || [ "$only" = "$2" ] || return 0
  echo $$ > "$NODE_DIR/hold/$1.waiting"
  [ -z "$3" ] || return 0
  tries=0
  while [ ! -f "$NODE_DIR/hold/$1.go" ] && [ $tries -lt 2400 ]; do sleep 0.05; tries=$((tries + 1)); done
}
)";

// The reboot: the standby slot becomes the running one, the node gets a new boot ID, and the agent
// ends as in a real reboot.
constexpr const char* reboot_hook = R"(
hold reboot
if [ -f "$NODE_DIR/standby" ]; then mv "$NODE_DIR/standby" "$NODE_DIR/os-release"; fi
cat /proc/sys/kernel/random/uuid > "$NODE_DIR/boot_id.new" && mv -f "$NODE_DIR/boot_id.new" "$NODE_DIR/boot_id"
echo reboot >> "$NODE_DIR/reboots.log"
kill -9 $PPID
)";

// As `systemctl reboot`: the reboot is queued, the hook returns 0, and the test plays the reboot.
constexpr const char* queueing_reboot_hook = R"(
echo queued >> "$NODE_DIR/reboots-queued.log"
hold reboot "" queued
)";

// The kernel makes a new UUID for each read of this file. The newline goes, so that callers decide
// how the line ends.
std::string new_boot_id() {
    std::string id = read_file("/proc/sys/kernel/random/uuid");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

// Written whole under another name and renamed, so that the agent never reads half of it.
void replace_file(const fs::path& path, const std::string& text) {
    const fs::path fresh = path.string() + ".new";
    write_file(fresh, text);
    fs::rename(fresh, path);
}

// Counts newlines, so a line still being written is not counted until it is complete.
std::size_t line_count(const fs::path& path) {
    const std::string text = read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Follows the shell's convention: an agent ended by SIGKILL, signal 9, gives 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

SimulatedNode::SimulatedNode(testcluster::TestCluster& cluster, NodeOptions options)
    : cluster_(cluster), options_(std::move(options)) {
    // The namespace is part of the path, so nodes of the same name in two namespaces do not share
    // files.
    dir_ = fs::path(cluster_.work_dir()) / "nodes" / options_.namespace_name / options_.name;
    fs::create_directories(dir_ / "hooks");
    // Must come before the version and the hooks are written, because it creates the etc folders
    // they go into.
    if (options_.host_root) make_host_root(root());
    const fs::path os_release = options_.host_root ? root() / "etc" / "os-release" : dir_ / "os-release";
    write_file(os_release, "NAME=\"Test OS\"\nVERSION_ID=\"" + options_.version + "\"\n");
    // A test's own installer wins. Otherwise the choice depends on the host root, where programs
    // such as sha256sum are not there to be called.
    const std::string installer = !options_.installer_body.empty() ? options_.installer_body
                                  : options_.host_root           ? host_root_installer
                                                                 : default_installer;
    const std::string prelude = std::string("#!/bin/sh\n") + hold_function;
    write_file(hook_file("install"), prelude + "hold install\n" + installer, executable);
    write_file(hook_file("reboot"), prelude + (options_.reboot_queues ? queueing_reboot_hook : reboot_hook), executable);
    // The hook sources the file to get VERSION_ID and passes it to `hold`, which is how a hold can
    // apply to one running version. Below a host root the hook sees that folder as /, hence the
    // path without NODE_DIR.
    const std::string version_source = options_.host_root ? "/etc/os-release" : "\"$NODE_DIR/os-release\"";
    write_file(hook_file("version"),
               prelude + ". " + version_source + "\nhold version \"$VERSION_ID\"\necho \"$VERSION_ID\"\n", executable);
    if (!options_.health_body.empty()) write_file(hook_file("health"), prelude + "hold health\n" + options_.health_body, executable);
    fs::create_directories(dir_ / "hold");
    replace_file(dir_ / "boot_id", new_boot_id() + "\n");
    // With draining on, the agent needs a Node object to work on. Its boot ID starts as "boot-1",
    // and restart_if_ended() moves it on after reboots.
    if (options_.drain) {
        const boost::json::object node{
            {"apiVersion", "v1"},
            {"kind", "Node"},
            {"metadata", {{"name", options_.name}}},
            {"status",
             {{"conditions", boost::json::array{{{"type", "Ready"}, {"status", "True"}}}},
              {"nodeInfo", {{"bootID", "boot-1"}}}}},
        };
        cluster_.create("nodes", "", boost::json::serialize(node));
    }
}

SimulatedNode::~SimulatedNode() { kill(); }

void SimulatedNode::start(const std::map<std::string, std::string>& environment) {
    if (running()) throw std::runtime_error("the agent of " + options_.name + " runs already");
    // Kept so that restart_if_ended() can start the agent again with the same environment.
    until_stopped_ = environment;
    // The delays and intervals here and below are fractions of a second, so that retries and
    // progress reports happen within a test's patience.
    std::vector<std::string> arguments{testcluster::TestCluster::binary_path("nodeos-agent"),
                                       "--node", options_.name,
                                       "--namespace", options_.namespace_name,
                                       "--state-dir", state_dir().string(),
                                       "--installer", hook_argument("install"),
                                       "--retry-delay", "200ms",
                                       "--progress-interval", "500ms",
                                       "--download-retry-delay", "200ms"};
    if (options_.reboot_hook) arguments.insert(arguments.end(), {"--reboot", hook_argument("reboot")});
    if (options_.version_command) {
        arguments.insert(arguments.end(), {"--version-command", hook_argument("version")});
    } else {
        arguments.insert(arguments.end(),
                         {"--version-file", options_.host_root ? "/etc/os-release" : (dir_ / "os-release").string()});
    }
    if (!options_.health_body.empty()) {
        arguments.insert(arguments.end(), {"--health", hook_argument("health"), "--health-interval", "200ms"});
    }
    if (options_.host_root) arguments.insert(arguments.end(), {"--host-root", root().string()});
    if (options_.boot_id_file) arguments.insert(arguments.end(), {"--boot-id-file", (dir_ / "boot_id").string()});
    if (options_.drain) {
        arguments.insert(arguments.end(), {"--drain-timeout", "3s", "--ready-timeout", "3s"});
    } else {
        arguments.push_back("--no-drain");
    }
    arguments.insert(arguments.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());

    const std::string kubeconfig = options_.kubeconfig.empty() ? cluster_.kubeconfig_path() : options_.kubeconfig;
    std::map<std::string, std::optional<std::string>> variables{{"KUBECONFIG", kubeconfig},
                                                               {"NODE_DIR", dir_.string()},
                                                               {"NO_COLOR", "1"},
                                                               {"NODE_NAME", std::nullopt},
                                                               {"NODEOS_NAMESPACE", std::nullopt}};
    // Tells the default installer to write the new version to the standby slot, where it takes
    // effect at the reboot. Without a reboot hook it changes the running version at once.
    if (options_.reboot_hook) variables["NODE_REBOOTS"] = "1";
    // Applied last, so a test can override any of the variables set above.
    for (const auto& [name, value] : environment) variables[name] = value;
    // A test process that is killed (a time-out) leaves no agent behind.
    const pid_t child = testcluster::start_logged_process(
        {std::move(arguments), std::move(variables), (dir_ / "agent.log").string(), true});
    pid_ = child;
    ++starts_;
    last_exit_.reset();
}

// The check matters for more than speed: with pid_ at -1, the signal would go to every process the
// user may signal. After the signal, waitpid blocks until the agent is gone and collects it, so
// that no zombie stays and the files are no longer in use by it.
void SimulatedNode::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    last_exit_ = exit_code(status);
    pid_ = -1;
}

// Asks without blocking; waitpid gives 0 while the child lives. An exit status can be collected
// once, so it is stored here together with clearing pid_, and later calls answer from that.
bool SimulatedNode::running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    last_exit_ = exit_code(status);
    pid_ = -1;
    return false;
}

// Returns true just when it started the agent again. A node that was never started is left alone.
// A due reboot is played first: it ends the agent, so the check after it falls through to the
// restart.
bool SimulatedNode::restart_if_ended() {
    if (starts_ == 0) return false;
    if (reboot_due()) reboot();
    if (running()) return false;
    // The Node's boot ID moves on before the agent starts, so that the agent finds the new one.
    // With boots_ at 1 and one reboot logged, 1 >= 1 makes it "boot-2"; if the agent then ends
    // without another reboot, 1 >= 2 is false and the ID stays, as after a mere crash.
    if (options_.drain && !options_.boot_id_sticks && reboots() >= boots_) {
        ++boots_;
        cluster_.patch_status("nodes", "", options_.name,
                              R"({"status":{"nodeInfo":{"bootID":"boot-)" + std::to_string(boots_) + R"("}}})");
    }
    // The agent's log shows that it ended itself at a chosen step. The environment is dropped
    // then, or a variable in it that asks for this would stop each restarted agent at the same
    // place.
    if (log().find("stopping with SIGKILL after recording step") != std::string::npos) until_stopped_.clear();
    start(until_stopped_);
    return true;
}

// Does what the reboot hook's script does, from outside. The agent ends first, so that it does not
// see the version or boot ID change beneath it.
void SimulatedNode::reboot() {
    kill();
    const fs::path os_release = options_.host_root ? root() / "etc" / "os-release" : dir_ / "os-release";
    if (fs::exists(dir_ / "standby")) fs::rename(dir_ / "standby", os_release);
    replace_file(dir_ / "boot_id", new_boot_id() + "\n");
    std::ofstream(dir_ / "reboots.log", std::ios::app) << "reboot\n";
    // Taking the whole count makes one reboot answer all requests queued so far: with three
    // queued, none is due afterwards.
    reboots_done_ = queued_reboots();
}

// Due when more reboots are queued than played and the test is not holding them. A hold counts
// until its .go file appears.
bool SimulatedNode::reboot_due() const {
    if (!options_.reboot_queues || queued_reboots() <= reboots_done_) return false;
    return !fs::exists(dir_ / "hold" / "reboot") || fs::exists(dir_ / "hold" / "reboot.go");
}

// The one line written is what the script's `hold` reads as the version to wait for; an empty line
// holds at any version. Arm it before the hook runs. A release is lasting: once the .go file
// exists, holding the same hook again does not stop it.
void SimulatedNode::hold(const std::string& hook, const std::string& only_when_running) {
    write_file(dir_ / "hold" / hook, only_when_running + "\n");
}

void SimulatedNode::release(const std::string& hook) { write_file(dir_ / "hold" / (hook + ".go"), ""); }

// The script writes its own PID when it begins to wait. The file is not removed afterwards, so a
// value says that the hook was held at some point, not that it still is. Zero and negative numbers
// are refused because kill() would take them for process groups.
std::optional<pid_t> SimulatedNode::held(const std::string& hook) const {
    const std::string text = read_file(dir_ / "hold" / (hook + ".waiting"));
    pid_t pid = 0;
    if (std::sscanf(text.c_str(), "%d", &pid) != 1 || pid <= 0) return std::nullopt;
    return pid;
}

fs::path SimulatedNode::state_dir() const {
    return options_.host_root ? root() / "var" / "lib" / "nodeos-agent" : dir_ / "state";
}

// The file as the test reaches it, whereas hook_argument() gives the path the agent is told. They
// differ below a host root, where the argument is relative to that root.
fs::path SimulatedNode::hook_file(const std::string& name) const {
    return options_.host_root ? root() / "etc" / "nodeos" / "hooks" / name : dir_ / "hooks" / name;
}

std::string SimulatedNode::hook_argument(const std::string& name) const {
    return options_.host_root ? "/etc/nodeos/hooks/" + name : hook_file(name).string();
}

std::string SimulatedNode::log() const { return read_file(dir_ / "agent.log"); }

std::vector<std::string> SimulatedNode::installs() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(root() / "installs.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

int SimulatedNode::reboots() const { return static_cast<int>(line_count(dir_ / "reboots.log")); }

int SimulatedNode::queued_reboots() const { return static_cast<int>(line_count(dir_ / "reboots-queued.log")); }


std::string SimulatedNode::runs() const {
    std::istringstream text(read_file(options_.host_root ? root() / "etc" / "os-release" : dir_ / "os-release"));
    for (std::string line; std::getline(text, line);) {
        if (!line.starts_with("VERSION_ID=")) continue;
        // Skips the 11 characters of "VERSION_ID=". The constructor writes the value in quotes and
        // the installers write it bare, so quotes are removed if present: "2.0" and 2.0 compare
        // equal.
        std::string value = line.substr(11);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return "";
}

// An instance that is not there gives a default state rather than an error, so tests can poll for
// it. Once it exists, its four spec fields must be present, or at() throws; the phase is optional.
NodeState node_state(testcluster::TestCluster& cluster, const std::string& namespace_name, const std::string& name) {
    NodeState state;
    const auto stored = cluster.try_get("nodeinstances", namespace_name, name);
    if (!stored) return state;
    const boost::json::value object = boost::json::parse(*stored);
    const boost::json::object& spec = object.at("spec").as_object();
    state.exists = true;
    state.status = std::string(spec.at("status").as_string());
    state.version = std::string(spec.at("version").as_string());
    state.upversion = std::string(spec.at("upversion").as_string());
    state.upcount = static_cast<long>(spec.at("upcount").as_int64());
    if (const auto* status = object.as_object().if_contains("status")) {
        if (const auto* phase = status->as_object().if_contains("phase"); phase && phase->is_string()) {
            state.phase = std::string(phase->as_string());
        }
    }
    return state;
}

std::string nodeos_json(const std::string& name, const std::string& opstype, const std::string& osversion,
                        int concurrent, const ImageSource& image) {
    const boost::json::object object{
        {"apiVersion", "upgrade.nodeos.dev/v1"},
        {"kind", "NodeOS"},
        {"metadata", {{"name", name}}},
        {"spec",
         {{"opstype", opstype},
          {"osversion", osversion},
          {"concurrent", concurrent},
          {"downloadurl", image.url},
          {"checksum", image.checksum},
          {"cacert", image.cacert},
          {"clientcert", image.clientcert},
          {"clientkey", image.clientkey}}},
    };
    return boost::json::serialize(object);
}

download::testing::ArtefactServerOptions server_options(const download::testing::PemPair& identity,
                                                        const std::string& client_ca) {
    download::testing::ArtefactServerOptions options;
    options.certificate_pem = identity.certificate;
    options.key_pem = identity.key;
    options.client_ca_pem = client_ca;
    return options;
}

// The owner reference marks the pod as one that a controller looks after, which is what draining
// tools look for before evicting. Running and ready are set in a second call, through the pod's
// status.
void add_running_pod(testcluster::TestCluster& cluster, const std::string& namespace_name, const std::string& name,
                     const std::string& node, const std::string& app) {
    const boost::json::object pod{
        {"apiVersion", "v1"},
        {"kind", "Pod"},
        {"metadata",
         {{"name", name},
          {"labels", {{"app", app}}},
          {"ownerReferences", boost::json::array{{{"apiVersion", "apps/v1"},
                                                  {"kind", "ReplicaSet"},
                                                  {"name", app},
                                                  {"uid", "uid-" + app},
                                                  {"controller", true}}}}}},
        {"spec", {{"nodeName", node}, {"containers", boost::json::array{{{"name", "main"}, {"image", "busybox"}}}}}},
    };
    cluster.create("pods", namespace_name, boost::json::serialize(pod));
    cluster.set_pod_status(namespace_name, name, "Running", true);
}

// A missing spec, field or annotation leaves the defaults, since an ordinary node has none of
// them. The annotation counts by being present, whatever its value. The boot ID is required, and
// at() throws without it.
NodeFacts node_facts(testcluster::TestCluster& cluster, const std::string& name) {
    const boost::json::value node = boost::json::parse(cluster.get("nodes", "", name));
    NodeFacts facts;
    if (const auto* spec = node.as_object().if_contains("spec")) {
        if (const auto* unschedulable = spec->as_object().if_contains("unschedulable")) {
            facts.unschedulable = unschedulable->is_bool() && unschedulable->as_bool();
        }
    }
    const auto& metadata = node.at("metadata").as_object();
    if (const auto* annotations = metadata.if_contains("annotations")) {
        facts.annotated = annotations->as_object().contains("upgrade.nodeos.dev/cordoned-by");
    }
    facts.boot_id = std::string(node.at("status").at("nodeInfo").at("bootID").as_string());
    return facts;
}

std::size_t pod_count(testcluster::TestCluster& cluster, const std::string& namespace_name) {
    return boost::json::parse(cluster.list("pods", namespace_name)).at("items").as_array().size();
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0x3f becomes "3f", so a digest of 32 bytes is
    // 64 characters.
    for (unsigned int index = 0; index < length; ++index) {
        text += digits[digest[index] >> 4];
        text += digits[digest[index] & 0xf];
    }
    return text;
}

// The same size and seed give the same bytes on each run, because the standard fixes this
// generator's output. A checksum computed from them is therefore repeatable.
std::string image_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// Ended agents are restarted before each look at the condition. The condition is tested before the
// deadline, so it gets at least one chance even with a timeout of zero, and one more after the
// last sleep.
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done,
                const std::vector<SimulatedNode*>& kubelet) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        for (SimulatedNode* node : kubelet) node->restart_if_ended();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string kubeconfig_through(const testcluster::TestCluster& cluster, std::uint16_t port, const fs::path& file) {
    std::string text = read_file(cluster.kubeconfig_path());
    const std::string& direct = cluster.server_url();
    const auto at = text.find(direct);
    // replace() at npos would throw with a message that explains nothing, so the missing URL is
    // named here. The copy goes to `file`, and the cluster's own kubeconfig stays as it is.
    if (at == std::string::npos) throw std::runtime_error("the kubeconfig does not name " + direct);
    text.replace(at, direct.size(), "https://127.0.0.1:" + std::to_string(port));
    write_file(file, text);
    return file.string();
}

std::map<std::string, std::string> operator_environment(const testcluster::TestCluster& cluster) {
    return {{"HOME", cluster.work_dir()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"},
            {"KUBECONFIG", cluster.kubeconfig_path()}};
}

}  // namespace agent_test
