#include "core/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace nas {
namespace {

// A credentials directory as the service manager would pass it.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nas-credentials-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(directory_ + "/" + name, std::ios::binary) << content;
  }

  // Only the variables in `variables` are set.
  static EnvironmentLookup lookupIn(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const std::string& name) {
      auto found = variables.find(name);
      return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
  }

  std::string directory_;
};

TEST_F(CredentialsTest, VariableFileAndTheirAbsenceInEveryCombination) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // ORV_NAS_ACCESS_KEY, when set
    std::optional<std::string> file;      // its credential file, when present
    bool directoryPassed;
    std::string expected;
    std::string emptyBecause;  // where an empty secret was looked for; "FILE": the file's path
  };
  const Case cases[] = {
      {"variable wins over the file", "from-env", "from-file\n", true, "from-env", ""},
      {"variable set but empty still wins", "", "from-file\n", true, "",
       "ORV_NAS_ACCESS_KEY is set but empty"},
      {"variable alone", "from-env", std::nullopt, true, "from-env", ""},
      {"file alone, its line break removed", std::nullopt, "from-file\n", true, "from-file", ""},
      {"file without a line break", std::nullopt, "from-file", true, "from-file", ""},
      {"a line break of another system removed", std::nullopt, "from-file\r\n", true, "from-file",
       ""},
      {"nothing else touched", std::nullopt, " sp ace \xc3\xa9\n", true, " sp ace \xc3\xa9", ""},
      {"empty file", std::nullopt, "", true, "",
       "ORV_NAS_ACCESS_KEY is not set and its credential file FILE is empty"},
      {"a lone line break, the unit's stand-in for a missing file", std::nullopt, "\n", true, "",
       "ORV_NAS_ACCESS_KEY is not set and its credential file FILE is empty"},
      {"neither", std::nullopt, std::nullopt, true, "",
       "ORV_NAS_ACCESS_KEY is not set and its credential file FILE is missing"},
      {"file present but no directory passed", std::nullopt, "from-file\n", false, "",
       "ORV_NAS_ACCESS_KEY is not set and no credentials directory was passed"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(directory_ + "/ORV_NAS_ACCESS_KEY");
    if (c.file) writeFile("ORV_NAS_ACCESS_KEY", *c.file);
    std::map<std::string, std::string> variables;
    if (c.variable) variables["ORV_NAS_ACCESS_KEY"] = *c.variable;
    if (c.directoryPassed) variables["CREDENTIALS_DIRECTORY"] = directory_;
    SecretResult result = secretFrom("ORV_NAS_ACCESS_KEY", lookupIn(variables));
    EXPECT_EQ(result.value, c.expected) << c.name;
    EXPECT_EQ(result.problem, "") << c.name;
    std::string emptyBecause = c.emptyBecause;
    if (auto at = emptyBecause.find("FILE"); at != std::string::npos)
      emptyBecause.replace(at, 4, directory_ + "/ORV_NAS_ACCESS_KEY");
    EXPECT_EQ(result.emptyBecause, emptyBecause) << c.name;
  }
}

TEST_F(CredentialsTest, EachSecretReadsTheFileOfItsOwnName) {
  writeFile("ORV_NAS_ACCESS_KEY", "key\n");
  writeFile("NAS_HTTP_PASSWORD", "router-pw\n");
  auto lookup = lookupIn({{"CREDENTIALS_DIRECTORY", directory_}});
  EXPECT_EQ(secretFrom("ORV_NAS_ACCESS_KEY", lookup).value, "key");
  EXPECT_EQ(secretFrom("NAS_HTTP_PASSWORD", lookup).value, "router-pw");
}

// The process runs as root under test, which reads any file whatever its
// mode: a directory in the file's place is what cannot be read.
TEST_F(CredentialsTest, FileThatCannotBeReadIsAProblemNamingItsPath) {
  std::filesystem::create_directory(directory_ + "/NAS_HTTP_PASSWORD");
  SecretResult result =
      secretFrom("NAS_HTTP_PASSWORD", lookupIn({{"CREDENTIALS_DIRECTORY", directory_}}));
  EXPECT_EQ(result.value, "");
  EXPECT_EQ(result.problem,
            "credential " + directory_ + "/NAS_HTTP_PASSWORD cannot be read: Is a directory");
  // Set, the variable is taken and the file not looked at.
  EXPECT_EQ(secretFrom("NAS_HTTP_PASSWORD", lookupIn({{"CREDENTIALS_DIRECTORY", directory_},
                                                      {"NAS_HTTP_PASSWORD", "env-pw"}}))
                .problem,
            "");
}

// A secret goes into a header and the broker's CONNECT as it stands: a
// control character left once the one line break is gone would split the
// header (or be refused by the peer without a word), and a file far beyond
// any secret (a link to an endless device) is not read on.
TEST_F(CredentialsTest, FileTooLongOrHoldingAControlCharacterIsAProblem) {
  const std::string path = directory_ + "/ORV_NAS_ACCESS_KEY";
  auto controlCharacter = [&](const char* hex) {
    return "credential " + path + " cannot be used: it holds a control character (0x" + hex +
           ") besides one line break at its end";
  };
  const std::string tooLong =
      "credential " + path + " cannot be read: it is longer than 65536 bytes";
  struct Case {
    const char* name;
    std::string content;
    std::string problem;  // empty: read
  };
  const Case cases[] = {
      {"just within the bound", std::string(65536, 'k'), ""},
      {"the bound with its line break", std::string(65535, 'k') + "\n", ""},
      {"one byte beyond", std::string(65537, 'k'), tooLong},
      {"two line breaks", "key\n\n", controlCharacter("0a")},
      {"a carriage return alone at the end", "key\r", controlCharacter("0d")},
      {"a carriage return inside", "ke\r\ny\r\n", controlCharacter("0d")},
      {"a tab", "k\tey", controlCharacter("09")},
      {"a NUL", std::string("k\0ey", 4), controlCharacter("00")},
      {"DEL", "key\x7f", controlCharacter("7f")},
  };
  auto lookup = lookupIn({{"CREDENTIALS_DIRECTORY", directory_}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("ORV_NAS_ACCESS_KEY", c.content);
    SecretResult result = secretFrom("ORV_NAS_ACCESS_KEY", lookup);
    EXPECT_EQ(result.problem, c.problem);
    if (!c.problem.empty()) {
      EXPECT_EQ(result.value, "");
    }
  }
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  SecretResult endless = secretFrom("ORV_NAS_ACCESS_KEY", lookup);
  EXPECT_EQ(endless.problem, tooLong);
  EXPECT_EQ(endless.value, "");
}

}  // namespace
}  // namespace nas
