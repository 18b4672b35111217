/*
 * Checks how pronunciation lexicons get from XML text to words the speech engine can match.
 * ParseLexicon is tested first on strings alone, for what it returns and for the line and reason
 * of the LexiconError it throws. ReadLexiconFolder is then run over real files in a temporary
 * folder, and its table goes through LexiconMatcher to show which entries took effect. Last comes
 * the lookup of the folder's name in the settings file. Pls and Write build the documents and
 * files, so expected line numbers and byte limits depend on the exact text they produce.
 */
#include "server/lexicon_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ini/ini_file.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

using engine::Pronunciation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Pls(const std::string& lexemes,
                const std::string& lexicon_attributes = R"(alphabet="ipa" xml:lang="en-US")") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\" " +
         lexicon_attributes + ">\n" + lexemes + "</lexicon>\n";
}

// The temporary stream closes at the end of the statement, so the content is on disk before the
// next one reads it. Binary mode keeps the bytes as given, which the size limits and the CR LF
// settings need. An existing file is replaced.
void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(LexiconFilesTest, ALexiconsWordsAndTheirPronunciationsForEachSynthesizer) {
  const engine::Lexicon lexicon = ParseLexicon(Pls(R"(
  <meta name="author" content="us"/>
  <lexeme><grapheme>NASA</grapheme><alias>National Aeronautics and Space Administration</alias>
  </lexeme>
  <lexeme role="noun">
    <grapheme>tomato</grapheme><grapheme>  Tomato
    </grapheme>
    <phoneme>təˈmɑːtoʊ</phoneme><phoneme alphabet="x-sampa" prefer="true">t@"meIt@U</phoneme>
    <example>I say tomato</example>
  </lexeme>
  <lexeme><grapheme>W3C</grapheme><phoneme>ˈdʌbəl juː θriː siː</phoneme><alias>W 3 C</alias>
  </lexeme>)"));
  EXPECT_EQ(lexicon.language, "en-US");
  // Fatal, because the checks below index the lexemes without looking at the size again.
  ASSERT_EQ(lexicon.lexemes.size(), 3u);
  EXPECT_EQ(lexicon.lexemes[0].graphemes, std::vector<std::u16string>{u"NASA"});
  EXPECT_EQ(lexicon.lexemes[0].pronunciation.alias,
            u"National Aeronautics and Space Administration");
  // The one that says it is preferred wins, else the first, whatever its kind.
  const Pronunciation& tomato = lexicon.lexemes[1].pronunciation;
  // The second grapheme is written with blanks and a line break around it, which must be trimmed
  // or the word would never match text.
  EXPECT_EQ(lexicon.lexemes[1].graphemes, (std::vector<std::u16string>{u"tomato", u"Tomato"}));
  EXPECT_EQ(tomato.kind, Pronunciation::Kind::kPhonemes);
  // Made from the X-SAMPA phoneme, not the IPA one before it: the stress mark " turns into ' and
  // the final @U into oU. The IPA phoneme has another stressed vowel, so a wrong choice would show
  // here.
  EXPECT_EQ(tomato.espeak_phonemes, "t@'meItoU");
  // The same phoneme as separate phones, where each vowel carries its stress: 1 on the stressed
  // ey, 0 on the other two.
  EXPECT_EQ(tomato.flite_phones, "t ax0 m ey1 t ow0");
  EXPECT_EQ(lexicon.lexemes[2].pronunciation.kind, Pronunciation::Kind::kPhonemes);

  // Only an English lexicon gets Flite's phones, whose voices are English.
  const engine::Lexicon french =
      ParseLexicon(Pls("<lexeme><grapheme>rue</grapheme><phoneme>ʁy</phoneme></lexeme>",
                       R"(alphabet="ipa" xml:lang="fr")"));
  EXPECT_EQ(french.lexemes[0].pronunciation.espeak_phonemes, "Ry");
  EXPECT_EQ(french.lexemes[0].pronunciation.flite_phones, "");
}

TEST(LexiconFilesTest, ABadLexiconSaysWhereAndWhy) {
  const struct {
    std::string document;
    // Counted from 1. For a lexeme that lacks something it is the line where the lexeme opens; for
    // an unknown phonetic symbol it is the line of the phoneme, as in 2 header lines + 3 = 5.
    std::int64_t line;
    std::string reason;
  } cases[] = {
      {"not XML at all", 1, ""},
      {"<?xml version=\"1.0\"?>\n<lexicon>\n<lexeme>", 2, "not a PLS <lexicon>"},
      {Pls("", R"(alphabet="ipa")"), 2, "no xml:lang"},
      {Pls("", R"(alphabet="arpabet" xml:lang="en")"), 2, "\"arpabet\" is neither"},
      {Pls("", R"(xml:lang="en")"), 2, "names no alphabet"},
      {Pls("<lexeme>\n<grapheme>a</grapheme>\n<phoneme>kʘt</phoneme></lexeme>\n"), 5,
       "\"ʘ\" (U+0298)"},
      {Pls("\n<lexeme><alias>x</alias></lexeme>"), 4, "no grapheme"},
      {Pls("<lexeme><grapheme>a</grapheme></lexeme>"), 3, "neither an alias nor a phoneme"},
      {Pls("<lexeme><grapheme>a</grapheme><alias>b</alias>\n</lexicon>"), 4, ""},
      // A document never makes the server open a file: an outside entity is no text of it.
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
       "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\" "
       "alphabet=\"ipa\" xml:lang=\"en\">\n<lexeme><grapheme>a</grapheme><alias>&x;</alias>"
       "</lexeme></lexicon>",
       2, "the entity \"x\" refers to another file"},
      {Pls("<lexeme><grapheme>a</grapheme><alias> </alias></lexeme>"), 3, "empty alias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // Only LexiconError is caught. Any other exception leaves the loop and fails the whole test,
    // so the cases after it would not run.
    try {
      const engine::Lexicon lexicon = ParseLexicon(c.document);
      // The alias is narrowed unit by unit from UTF-16, which is readable for ASCII only; that is
      // enough for a failure message.
      ADD_FAILURE() << "accepted, "
                    << (lexicon.lexemes.empty()
                            ? std::string("no lexemes")
                            : std::string(lexicon.lexemes[0].pronunciation.alias.begin(),
                                          lexicon.lexemes[0].pronunciation.alias.end()));
    } catch (const LexiconError& error) {
      EXPECT_EQ(error.Line(), c.line) << error.what();
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

TEST(LexiconFilesTest, AFoldersGoodFilesAreReadByNameAndEachBadOneToldOf) {
  test_support::TempFolder folder("lexicons");
  // Written before a.pls, so that creation order differs from the name order expected below.
  Write(folder.File("b.pls"), Pls("<lexeme><grapheme>b</grapheme><alias>bee</alias></lexeme>"));
  Write(folder.File("a.pls"), Pls("<lexeme><grapheme>a</grapheme><alias>ay</alias></lexeme>"));
  Write(folder.File("broken.pls"), Pls("<lexeme>\n<grapheme>c</grapheme>\n</lexeme>"));
  Write(folder.File("notes.txt"), "not a lexicon");
  // A directory with a lexicon's extension must appear neither among the files read nor among the
  // problems.
  std::filesystem::create_directory(folder.File("folder.pls"));
  Write(folder.File("locked.pls"), Pls(""));
  chmod(folder.File("locked.pls").c_str(), 0);

  const LexiconFolder read = ReadLexiconFolder(folder.path());
  // A lower bound, since locked.pls is a valid lexicon without lexemes that is read as well when
  // the test runs as root.
  ASSERT_GE(read.table.Lexicons(), 2u);
  // The matcher is a temporary that ends with this statement, while the matches are used below.
  // What they refer to must therefore outlive it, as read.table does.
  const engine::LexiconMatches said = engine::LexiconMatcher(read.table, {"en-US"}).Find(u"a b");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].pronunciation->alias, u"ay");
  EXPECT_EQ(said[1].pronunciation->alias, u"bee");
  std::vector<std::string> files = {folder.File("a.pls"), folder.File("b.pls")};
  std::vector<std::string> problems = {
      "The pronunciation lexicon " + folder.File("broken.pls") +
      ", line 3, is not used: a lexeme has neither an alias nor a phoneme"};
  // Root reads a file of any mode.
  if (geteuid() == 0) {
    files.push_back(folder.File("locked.pls"));
  } else {
    // No line number here, unlike broken.pls: the file could not be opened, so nothing was parsed.
    // It comes second because problems are also in name order.
    problems.push_back("The pronunciation lexicon " + folder.File("locked.pls") +
                       " is not used: Permission denied");
  }
  EXPECT_EQ(read.files, files);
  EXPECT_EQ(read.problems, problems);

  const LexiconFolder missing = ReadLexiconFolder(folder.File("none"));
  EXPECT_TRUE(missing.table.Empty());
  EXPECT_THAT(missing.problems,
              ElementsAre(HasSubstr(folder.File("none") + " named by [Lexicon]")));
}

// The files are read by name until they would pass the total together: that one and every one
// after it are left out, with one line. A file read counts, good or bad; one past its own limit
// is told of and counts for nothing.
TEST(LexiconFilesTest, FilesPastTheTotalAreLeftOutWithOneLine) {
  test_support::TempFolder folder("lexicons");
  // One-letter graphemes all give files of the same size, called L below, so a, d, e and f weigh
  // the same.
  auto lexicon = [](const std::string& grapheme) {
    return Pls("<lexeme><grapheme>" + grapheme + "</grapheme><alias>said</alias></lexeme>");
  };
  const std::string bad = Pls("<lexeme><grapheme>b</grapheme></lexeme>");
  Write(folder.File("a.pls"), lexicon("a"));
  Write(folder.File("b.pls"), bad);
  // A grapheme of L letters in place of one makes this file 2L - 1 bytes, well past the limit of L
  // + 8 set below.
  Write(folder.File("c.pls"), lexicon(std::string(lexicon("a").size(), 'c')));
  Write(folder.File("d.pls"), lexicon("d"));
  Write(folder.File("e.pls"), lexicon("e"));
  Write(folder.File("f.pls"), lexicon("f"));
  LexiconLimits limits;
  limits.file_bytes = static_cast<std::int64_t>(lexicon("a").size() + 8);
  // With B for the bad file, the total is 2L + B. a.pls, b.pls and d.pls reach it exactly and are
  // still read, so the limit is inclusive; e.pls would make it 3L + B.
  limits.total_bytes = static_cast<std::int64_t>(2 * lexicon("a").size() + bad.size());

  const LexiconFolder read = ReadLexiconFolder(folder.path(), limits);
  EXPECT_EQ(read.files, (std::vector<std::string>{folder.File("a.pls"), folder.File("d.pls")}));
  // One each from a.pls and d.pls; the lexeme of the rejected b.pls is not counted.
  EXPECT_EQ(read.lexemes, 2u);
  EXPECT_EQ(
      read.problems,
      (std::vector<std::string>{
          "The pronunciation lexicon " + folder.File("b.pls") +
              ", line 3, is not used: a lexeme has neither an alias nor a phoneme",
          "The pronunciation lexicon " + folder.File("c.pls") + " is not used: it is larger than " +
              std::to_string(limits.file_bytes) + " bytes",
          "The pronunciation lexicon " + folder.File("e.pls") +
              " and the one after it are not used: with it the lexicon files would pass " +
              std::to_string(limits.total_bytes) + " bytes together"}));
  std::vector<engine::TextSpan> found;
  for (const engine::LexiconMatch& match :
       engine::LexiconMatcher(read.table, {"en-US"}).Find(u"a b d e f")) {
    found.push_back(match.span);
  }
  // Spans are start and length: "a" is at 0 and "d" at 4. The words of the files left out, b, e
  // and f, find nothing.
  EXPECT_EQ(found, (std::vector<engine::TextSpan>{{0, 1}, {4, 1}}));
}

TEST(LexiconFilesTest, TheFolderIsWhatTheLexiconSectionNames) {
  test_support::TempFolder folder("settings");
  // A relative folder is joined to the base directory, so words becomes /srv/quellorn/words, while
  // an absolute one comes back unchanged with its final slash. The section name is found in either
  // case.
  const struct {
    std::string settings;
    std::string folder;
  } cases[] = {
      {"[Common]\r\nPort=8080\r\n", ""},
      {"[Lexicon]\r\nFolder=/etc/quellorn/lexicons/\r\n", "/etc/quellorn/lexicons/"},
      {"[lexicon]\r\nFolder=words\r\n", "/srv/quellorn/words"},
      {"[Lexicon]\r\nFolder=\r\n", ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so this must come before the TIniFile below is made from
    // it.
    Write(folder.File("strings.ini"), c.settings);
    EXPECT_EQ(ConfiguredLexiconFolder(TIniFile(folder.File("strings.ini")), "/srv/quellorn/"),
              c.folder)
        << c.settings;
  }
}

}  // namespace
}  // namespace quellorn
