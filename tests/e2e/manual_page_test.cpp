// The manual pages in the package against the programs' own --help: every
// setting, flag and exit status that one names, the other names too.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/captured_run.h"

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The page's text with roff's escaped minus and its font changes read as
// plain characters.
std::string manualPage(const std::string& name) {
  std::string page = readFile(std::string(NAS_SOURCE_DIR) + "/packaging/" + name + ".8");
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  return std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
}

// From ".SH TITLE" up to the next section.
std::string section(const std::string& page, const std::string& title) {
  const std::size_t start = page.find("\n.SH " + title + "\n");
  if (start == std::string::npos) return "";
  const std::size_t end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> matches(const std::string& text, const std::string& pattern, int group = 0) {
  std::set<std::string> found;
  const std::regex wanted(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), wanted);
       it != std::sregex_iterator(); ++it)
    found.insert((*it)[group].str());
  return found;
}

// Environment variables: upper-case words joined by underscores, the
// lower-case proxy variables, and TZ.
std::set<std::string> settingsIn(const std::string& text) {
  return matches(text, R"(\b(?:[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+|[a-z]+_proxy|TZ)\b)");
}

std::set<std::string> flagsIn(const std::string& text) { return matches(text, R"(--[a-z-]+)"); }

// The statuses of an "Exit status: 0 done, 1 ...; 2 ..." paragraph.
std::set<std::string> exitStatusesInHelp(const std::string& help) {
  std::string paragraph = help.substr(help.find("Exit status:"));
  for (char& c : paragraph)
    if (c == '\n') c = ' ';
  return matches(paragraph, R"((?:: |, |; )(\d+) )", 1);
}

std::set<std::string> exitStatusesInPage(const std::string& page) {
  return matches(section(page, "EXIT STATUS"), R"(\n\.TP\n\.B (\d+)\n)", 1);
}

std::string helpOf(const std::string& binary) {
  const nas::testing::CapturedRun run =
      nas::testing::runToEnd({binary, "--help"}, {{"PATH", "/usr/bin:/bin"}}, 20s);
  EXPECT_EQ(run.status, 0) << binary;
  return run.out;
}

struct Program {
  const char* name;
  const char* binary;
};

class ManualPageTest : public ::testing::TestWithParam<Program> {};

TEST_P(ManualPageTest, NamesWhatTheHelpNames) {
  const std::string help = helpOf(GetParam().binary);
  const std::string page = manualPage(GetParam().name);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(settingsIn(section(page, "ENVIRONMENT")), settingsIn(help));
  EXPECT_EQ(flagsIn(page), flagsIn(help));
  EXPECT_EQ(exitStatusesInPage(page), exitStatusesInHelp(help));
  EXPECT_FALSE(exitStatusesInHelp(help).empty());
  // The version the page gives is the program's.
  const nas::testing::CapturedRun version =
      nas::testing::runToEnd({GetParam().binary, "--version"}, {{"PATH", "/usr/bin:/bin"}}, 20s);
  ASSERT_FALSE(version.out.empty());
  EXPECT_NE(page.find("\"" + version.out.substr(0, version.out.size() - 1) + "\""),
            std::string::npos)
      << version.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManualPageTest,
                         ::testing::Values(Program{"nas-agent", NAS_AGENT_BINARY},
                                           Program{"nas-agentctl", NAS_AGENTCTL_BINARY}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
