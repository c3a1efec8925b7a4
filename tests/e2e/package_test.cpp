// What an operator installs: the .deb that `make package` builds, and the
// systemd unit inside it, checked by the tools that will read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBuildDir = fs::path(NAS_AGENT_BINARY).parent_path().string();
const std::string kUnitFile = std::string(NAS_SOURCE_DIR) + "/packaging/nas-agent.service";

struct CommandRun {
  std::optional<int> status;
  std::vector<std::string> lines;  // standard output and error
  std::string text() const {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }
  bool hasLine(const std::string& wanted) const {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }
};

// Runs a command through the shell with both outputs collected (bounded):
// the child process reads its standard error, so standard output joins it.
CommandRun run(const std::string& command, std::chrono::seconds limit = 60s) {
  nas::testing::ChildProcess child({"/bin/sh", "-c", "exec 1>&2; " + command},
                                   {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}});
  CommandRun result;
  result.status = child.waitForExit(limit);
  if (!result.status) child.terminate(1s);  // overstayed: status stays empty
  child.waitForOutputEnd(10s);
  result.lines = child.lines();
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

// Made into a directory of its own, so that it neither meets nor replaces
// what `make package` left in the build tree, by the script `make package`
// runs; cpack installs from the build tree as it is.
TEST(PackageTest, DebInstallsTheAgentTheUnitAndTheExampleSettings) {
  nas::testing::TempDir out("nas-package-");
  const CommandRun made = run(shellQuoted(std::string(NAS_SOURCE_DIR) + "/scripts/package") + " " +
                                  shellQuoted(kBuildDir) + " " + shellQuoted(out.path()),
                              240s);
  std::string deb;
  std::string ddeb;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
    if (entry.path().extension() == ".ddeb") ddeb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << "cpack made no .deb:\n" << made.text();
  ASSERT_FALSE(ddeb.empty()) << "cpack made no -dbgsym .ddeb:\n" << made.text();

  // The files, where Debian's tools and systemd look for them.
  const CommandRun contents = run("dpkg-deb --contents " + shellQuoted(deb));
  ASSERT_EQ(contents.status, 0) << contents.text();
  for (const char* path :
       {"./usr/bin/nas-agent", "./usr/bin/nas-agentctl",
        "./usr/lib/systemd/system/nas-agent.service",
        "./usr/share/doc/nas-agent/nas-agent.env.example", "./usr/share/doc/nas-agent/copyright",
        "./usr/share/doc/nas-agent/changelog.gz", "./usr/share/man/man8/nas-agent.8.gz",
        "./usr/share/man/man8/nas-agentctl.8.gz", "./usr/share/nas-agent/nas-agent.rules.yml",
        "./usr/share/nas-agent/nas-agent.rules.test.yml",
        "./usr/share/nas-agent/nas-agent.dashboard.json"}) {
    const bool listed = std::any_of(
        contents.lines.begin(), contents.lines.end(),
        [&](const std::string& line) { return line.ends_with(std::string(" ") + path); });
    EXPECT_TRUE(listed) << path << " missing from\n" << contents.text();
  }

  // Its name, and dependencies that a machine like this one satisfies: each
  // (first of its alternatives, version aside) is a package installed here.
  const CommandRun info = run("dpkg-deb --field " + shellQuoted(deb) +
                              " Package Version Depends Recommends Maintainer");
  ASSERT_EQ(info.status, 0) << info.text();
  EXPECT_TRUE(info.hasLine("Package: nas-agent")) << info.text();
  EXPECT_TRUE(info.hasLine("Version: 1.0.0")) << info.text();
  EXPECT_TRUE(info.hasLine("Recommends: ca-certificates, tzdata")) << info.text();
  EXPECT_TRUE(info.hasLine("Maintainer: nas-agent maintainers <nas-agent@nas-agent.example>"))
      << info.text();
  std::string depends;
  for (const auto& line : info.lines) {
    if (line.rfind("Depends: ", 0) == 0) depends = line.substr(9);
  }
  EXPECT_NE(depends.find("libcurl4"), std::string::npos) << info.text();
  std::stringstream list(depends);
  for (std::string item; std::getline(list, item, ',');) {
    std::string name = item.substr(item.find_first_not_of(' '));
    name = name.substr(0, name.find_first_of(" (|"));
    const CommandRun status = run("dpkg-query -W -f='${Status}' " + shellQuoted(name));
    EXPECT_EQ(status.text(), "install ok installed\n") << name;
  }

  // A synopsis and an extended description; the maintainer scripts.
  const CommandRun description = run("dpkg-deb --field " + shellQuoted(deb) + " Description");
  ASSERT_GE(description.lines.size(), 4u) << description.text();
  const CommandRun control = run("dpkg-deb --info " + shellQuoted(deb));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const bool listed =
        std::any_of(control.lines.begin(), control.lines.end(), [&](const std::string& line) {
          return line.find(std::string(" ") + script + "  ") != std::string::npos &&
                 line.find("#!/bin/sh") != std::string::npos;
        });
    EXPECT_TRUE(listed) << script << " missing from\n" << control.text();
  }

  // Unpacked, the agent runs, and the unit and example are the sources' own.
  const std::string root = out.file("root");
  const CommandRun unpacked = run("dpkg-deb -x " + shellQuoted(deb) + " " + shellQuoted(root));
  ASSERT_EQ(unpacked.status, 0) << unpacked.text();
  const CommandRun version = run(shellQuoted(root + "/usr/bin/nas-agent") + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.hasLine("nas-agent 1.0.0")) << version.text();
  EXPECT_EQ(readFile(root + "/usr/lib/systemd/system/nas-agent.service"), readFile(kUnitFile));
  EXPECT_EQ(readFile(root + "/usr/share/doc/nas-agent/nas-agent.env.example"),
            readFile(std::string(NAS_SOURCE_DIR) + "/packaging/nas-agent.env.example"));
  EXPECT_EQ(readFile(root + "/usr/share/nas-agent/nas-agent.rules.yml"),
            readFile(std::string(NAS_SOURCE_DIR) + "/monitoring/nas-agent.rules.yml"));

  // The binaries stripped, their debug information in the .ddeb, found by
  // their build ids.
  for (const char* binary : {"/usr/bin/nas-agent", "/usr/bin/nas-agentctl"}) {
    const CommandRun described = run("file -b " + shellQuoted(root + binary));
    EXPECT_NE(described.text().find(", stripped"), std::string::npos) << described.text();
  }
  const CommandRun debug = run("dpkg-deb --contents " + shellQuoted(ddeb));
  ASSERT_EQ(debug.status, 0) << debug.text();
  const auto debugFiles =
      std::count_if(debug.lines.begin(), debug.lines.end(), [](const std::string& line) {
        return line.find("./usr/lib/debug/.build-id/") != std::string::npos &&
               line.ends_with(".debug");
      });
  EXPECT_EQ(debugFiles, 2) << debug.text();
}

TEST(ServiceUnitTest, SystemdAcceptsTheUnitWithoutWarnings) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as shipped, but starting the binary just built (verify checks
  // that ExecStart names an executable).
  nas::testing::TempDir dir("nas-unit-");
  std::string unit = readFile(kUnitFile);
  const std::string shipped = "\nExecStart=/usr/bin/nas-agent --check-config-first\n";
  const auto execStart = unit.find(shipped);
  ASSERT_NE(execStart, std::string::npos) << "the unit starts /usr/bin/nas-agent";
  unit.replace(execStart, shipped.size(),
               "\nExecStart=" + std::string(NAS_AGENT_BINARY) + " --check-config-first\n");
  std::ofstream(dir.file("nas-agent.service")) << unit;

  // Its Documentation= names the manual page the package holds: verify asks
  // man for it, found here in the sources.
  fs::create_directories(dir.file("man/man8"));
  fs::copy_file(std::string(NAS_SOURCE_DIR) + "/packaging/nas-agent.8",
                dir.file("man/man8/nas-agent.8"));

  const CommandRun verified =
      run("MANPATH=" + shellQuoted(dir.file("man")) + " systemd-analyze verify " +
          shellQuoted(dir.file("nas-agent.service")));
  EXPECT_EQ(verified.status, 0) << verified.text();
  EXPECT_EQ(verified.text(), "") << "systemd-analyze warned";
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nEnvironmentFile=/etc/nas-agent/nas-agent.env\n"), std::string::npos);
  EXPECT_NE(unit.find("\nLoadCredential=ORV_NAS_ACCESS_KEY:/etc/nas-agent/access-key\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nLoadCredential=NAS_HTTP_PASSWORD:/etc/nas-agent/router-password\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nAfter=network-online.target time-sync.target\n"), std::string::npos);
  // Where nas-agentctl looks, and the watchdog the agent pings.
  EXPECT_NE(unit.find("\nRuntimeDirectory=nas-agent\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWatchdogSec=5min\n"), std::string::npos);
  // A wrong setting (--check-config-first's 78) is not restarted every 30 s.
  EXPECT_TRUE(std::regex_search(
      unit, std::regex(R"(\nRestartPreventExitStatus=([0-9 ]* )?78( [0-9 ]*)?\n)")))
      << "status 78 among RestartPreventExitStatus=";
  // A refused login or access key is not mended by a restart.
  EXPECT_TRUE(std::regex_search(
      unit, std::regex(R"(\nRestartPreventExitStatus=([0-9 ]* )?1( [0-9 ]*)?\n)")))
      << "status 1 among RestartPreventExitStatus=";
  EXPECT_NE(unit.find("\nDocumentation=man:nas-agent(8)\n"), std::string::npos);
}

// systemd's own measure of what the unit leaves open: 1.1 when it was last
// tightened (what stays open, and why, is in the README). A change that
// opens more has to say so here.
TEST(ServiceUnitTest, ExposureStaysAtItsLevel) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const CommandRun analysed =
      run("systemd-analyze security --offline=true --no-pager " + shellQuoted(kUnitFile));
  ASSERT_EQ(analysed.status, 0) << analysed.text();
  const std::string marker = "Overall exposure level for nas-agent.service: ";
  std::optional<std::string> level;
  for (const auto& line : analysed.lines)
    if (auto at = line.find(marker); at != std::string::npos)
      level = line.substr(at + marker.size());
  ASSERT_TRUE(level) << analysed.text();
  EXPECT_LE(std::stod(*level), 1.1) << *level;
  EXPECT_TRUE(level->find(" OK") != std::string::npos || level->find(" SAFE") != std::string::npos)
      << *level;
}

}  // namespace
