// Speech marks and captions as files: offsets back into the text file as it was read, whatever
// its encoding and line ends; JSON lines and WebVTT cues as players read them; nothing left
// behind when the marks cannot be written, and the older files as they were.

#include "server/speech_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/com/text_to_speech.h"
#include "server/text_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

using test_support::ReadFile;

TEST(TextFileOffsets, JoinedOffsetsFallWhereTheWordsAreInTheFile) {
  const struct {
    const char* what;
    std::string content;
    std::string word;         // as the engine sees it
    std::size_t file_offset;  // where it begins in the file
  } cases[] = {
      {"UTF-8, LF", "one\ntwo\nthree", "three", 8},
      {"UTF-8, CR LF", "one\r\ntwo\r\nthree", "three", 10},
      {"UTF-8, lone CR", "one\rtwo\rthree", "three", 8},
      {"UTF-8, blank lines", "one\n\n\nthree", "three", 6},
      {"UTF-8 with a mark",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9\nthree",
       "three", 9},
      {"UTF-8, four-byte character", "\xF0\x9F\x98\x80 three", "three", 5},
      {"Windows-1252", "caf\xE9 \x93quoted\x94\nthree", "three", 14},
      {"UTF-16LE with a mark",
       std::string("\xFF\xFE"
                   "a\0\n\0t\0h\0",
                   10),
       "th", 6},
      {"UTF-16BE with a mark", std::string("\xFE\xFF\0a\0\r\0\n\0t\0h", 12), "th", 8},
      {"UTF-16LE, a pair", std::string("\xFF\xFE=\xD8\x00\xDE \0t\0h\0", 12), "th", 8},
  };
  test_support::TempFolder temp("offsets");
  const std::string path = temp.path() + "/text.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const TextFileBytes file = ReadTextFile(path);
    const std::string decoded = DecodedText(file);
    const std::string joined = JoinedText(file);
    TextFileOffsets offsets(decoded, file.encoding, file.mark_bytes);
    const std::size_t at = joined.find(c.word);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(offsets.FileOffset(0), file.mark_bytes);
    EXPECT_EQ(offsets.FileOffset(at), c.file_offset);
    // Asked again out of order, the same.
    EXPECT_EQ(offsets.FileOffset(1), offsets.FileOffset(1));
    EXPECT_EQ(offsets.FileOffset(at), c.file_offset);
    // The end of the text is the end of the file, past the line end the join adds.
    EXPECT_EQ(offsets.FileOffset(joined.size()), c.content.size());
  }
}

class SpeechMarksFilesTest : public ::testing::Test {
 protected:
  static SpeechMark Mark(int type, int start, int end, int time, std::string value) {
    return {type, start, end, time, false, std::move(value)};
  }

  test_support::TempFolder temp_{"marks"};
  std::string audio_ = temp_.path() + "/a.mp3";
};

TEST_F(SpeechMarksFilesTest, JsonLinesAndCuesWithEachLaterWordsStart) {
  // "Say "<b>" & go.\nNext." in a file with LF line ends, so the second sentence's offsets in
  // the file are one byte less than in the joined text.
  const std::string decoded = "Say \"<b>\" & go.\nNext.";
  SpeechMarksFiles files(audio_, {decoded, TextEncoding::kUtf8, 0});
  files.Add(Mark(com::kMarkSentence, 0, 15, 10, "Say \"<b>\" & go."));
  files.Add(Mark(com::kMarkWord, 0, 3, 10, "Say"));
  files.Add(Mark(com::kMarkWord, 6, 7, 400, "b"));
  files.Add(Mark(com::kMarkSsml, 11, 11, 500, "here"));
  files.Add(Mark(com::kMarkWord, 12, 14, 600, "go"));
  files.Add(Mark(com::kMarkSentence, 17, 22, 1500, "Next."));
  files.Add(Mark(com::kMarkWord, 17, 21, 1500, "Next"));
  files.Add(Mark(com::kMarkEnd, 23, 23, 3723456, ""));
  files.Keep();
  EXPECT_EQ(ReadFile(audio_ + ".json"),
            "{\"time\":10,\"type\":\"sentence\",\"start\":0,\"end\":15,"
            "\"value\":\"Say \\\"<b>\\\" & go.\"}\n"
            "{\"time\":10,\"type\":\"word\",\"start\":0,\"end\":3,\"value\":\"Say\"}\n"
            "{\"time\":400,\"type\":\"word\",\"start\":6,\"end\":7,\"value\":\"b\"}\n"
            "{\"time\":500,\"type\":\"ssml\",\"start\":11,\"end\":11,\"value\":\"here\"}\n"
            "{\"time\":600,\"type\":\"word\",\"start\":12,\"end\":14,\"value\":\"go\"}\n"
            "{\"time\":1500,\"type\":\"sentence\",\"start\":16,\"end\":21,\"value\":\"Next.\"}\n"
            "{\"time\":1500,\"type\":\"word\",\"start\":16,\"end\":20,\"value\":\"Next\"}\n");
  EXPECT_EQ(ReadFile(audio_ + ".vtt"),
            "WEBVTT\n"
            "\n00:00:00.010 --> 00:00:01.500\n"
            "Say \"&lt;<00:00:00.400>b&gt;\" &amp; <00:00:00.600>go.\n"
            "\n00:00:01.500 --> 01:02:03.456\n"
            "Next.\n");
}

TEST_F(SpeechMarksFilesTest, ACueNeedsTimeAndTextAndKeepsItsLinesOnOne) {
  SpeechMarksFiles files(audio_, {"", TextEncoding::kUtf8, 0});
  files.Add({com::kMarkSentence, 0, 1, 0, true, "."});      // heard no time at all
  files.Add({com::kMarkSentence, 1, 2, 0, true, " \r\n"});  // nothing to show
  files.Add({com::kMarkSentence, 2, 9, 100, true, "Two\r\nlines"});
  files.Add({com::kMarkEnd, 9, 9, 900, true, ""});
  files.Keep();
  EXPECT_EQ(ReadFile(audio_ + ".vtt"), "WEBVTT\n\n00:00:00.100 --> 00:00:00.900\nTwo lines\n");
  // Visible text's offsets are given as they come.
  EXPECT_NE(ReadFile(audio_ + ".json").find("\"start\":2,\"end\":9"), std::string::npos);
}

TEST_F(SpeechMarksFilesTest, NothingIsLeftWhenTheMarksAreNotKept) {
  {
    SpeechMarksFiles files(audio_, {"", TextEncoding::kUtf8, 0});
    files.Add(Mark(com::kMarkWord, 0, 1, 0, "a"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
  try {
    SpeechMarksFiles files(temp_.path() + "/missing/a.mp3", {"", TextEncoding::kUtf8, 0});
    ADD_FAILURE() << "a folder that does not exist took the marks";
  } catch (const Exception& error) {
    // Told of as the audio file's, which the engine would write first.
    EXPECT_EQ(std::string(error.what()),
              "Cannot write " + temp_.path() + "/missing/a.mp3: No such file or directory");
  }
}

// The message a constructor or Keep fails with; "" when it does not fail.
std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& error) {
    return error.what();
  }
  return "";
}

// Every name a conversion writes is checked before a word is spoken: the audio's first, as the
// engine would open it, then the marks files', whose names are five bytes longer.
TEST_F(SpeechMarksFilesTest, NamesThatCannotBeWrittenFailBeforeTheSpeech) {
  const struct {
    std::string audio;    // in the folder
    std::string failure;  // after "Cannot write <folder>/"
  } cases[] = {
      {std::string(NAME_MAX - 5, 'a'), ""},
      {std::string(NAME_MAX - 4, 'a'),
       std::string(NAME_MAX - 4, 'a') + ".json: File name too long"},
      {std::string(NAME_MAX + 1, 'a'), std::string(NAME_MAX + 1, 'a') + ": File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio.size());
    const std::string audio = temp_.path() + "/" + c.audio;
    const std::string failure = FailureOf([&] {
      SpeechMarksFiles files(audio, {"", TextEncoding::kUtf8, 0});
    });
    EXPECT_EQ(failure, c.failure.empty() ? "" : "Cannot write " + temp_.path() + "/" + c.failure);
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
  }
}

// Marks go only beside a regular file, or where one will be.
TEST_F(SpeechMarksFilesTest, MarksGoOnlyBesideARegularFile) {
  const std::string fifo = temp_.path() + "/a.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(audio_) << "older";
  std::filesystem::create_symlink("a.mp3", temp_.path() + "/link.mp3");
  std::filesystem::create_symlink("nothing.mp3", temp_.path() + "/dangling.mp3");
  std::filesystem::create_symlink("a.fifo", temp_.path() + "/fifo-link.mp3");
  const struct {
    std::string audio;
    bool beside;
  } cases[] = {
      {audio_, true},
      {temp_.path() + "/b.mp3", true},
      {temp_.path() + "/link.mp3", true},
      {temp_.path() + "/dangling.mp3", true},
      {fifo, false},
      {temp_.path() + "/fifo-link.mp3", false},
      {"/dev/null", false},
      {temp_.path(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarksCanGoBeside(c.audio), c.beside) << c.audio;
  }
  EXPECT_EQ(FailureOf([&] {
              SpeechMarksFiles files(fifo, {"", TextEncoding::kUtf8, 0});
            }),
            "Cannot write marks for " + fifo + ": it is a FIFO, not a regular file");
  EXPECT_EQ(FailureOf([&] {
              SpeechMarksFiles files("/dev/null", {"", TextEncoding::kUtf8, 0});
            }),
            "Cannot write marks for /dev/null: it is a character device, not a regular file");
  EXPECT_FALSE(std::filesystem::exists("/dev/null.json"));
}

// A conversion that fails leaves the audio file and both marks files as it found them: what
// stands in the way is found before the speech, and a rename that fails half-way (a folder put
// at the captions' path while the text was spoken) puts back what it had replaced, the older
// audio file included, which the engine had replaced already.
TEST_F(SpeechMarksFilesTest, AFailureLeavesTheAudioAndItsMarksAsTheyWere) {
  for (bool folder_at_first : {true, false}) {
    SCOPED_TRACE(folder_at_first ? "a folder from the start" : "a folder while speaking");
    test_support::TempFolder temp("marks");
    const std::string audio = temp.path() + "/a.mp3";
    std::ofstream(audio) << "older audio";
    std::ofstream(audio + ".json") << "older marks";
    if (folder_at_first) std::filesystem::create_directory(audio + ".vtt");
    const std::string failure = FailureOf([&] {
      SpeechMarksFiles files(audio, {"Hi.", TextEncoding::kUtf8, 0});
      files.Add(Mark(com::kMarkSentence, 0, 3, 0, "Hi."));
      files.Add(Mark(com::kMarkEnd, 3, 3, 500, ""));
      // The engine puts its audio in place before the marks are kept.
      AtomicFile written(audio, 0666);
      written.Write("newer audio");
      written.Keep(AtomicFile::Existing::kReplace, AtomicFile::Durability::kCached);
      if (!folder_at_first) std::filesystem::create_directory(audio + ".vtt");
      files.Keep();
    });
    EXPECT_EQ(failure, "Cannot write " + audio + ".vtt: Is a directory");
    EXPECT_EQ(ReadFile(audio), "older audio");
    EXPECT_EQ(ReadFile(audio + ".json"), "older marks");
    EXPECT_TRUE(std::filesystem::is_directory(audio + ".vtt"));
    EXPECT_EQ(temp.Entries(), (std::vector<std::string>{"a.mp3", "a.mp3.json", "a.mp3.vtt"}));
  }
}

TEST(MarksByDefault, TheMarksSectionsWriteKey) {
  test_support::TempFolder temp("marks_settings");
  const std::string path = temp.path() + "/strings.ini";
  for (const auto& [content, expected] :
       std::vector<std::pair<std::string, bool>>{{"", false},
                                                 {"[Marks]\r\nWrite=1\r\n", true},
                                                 {"[Marks]\r\nWrite=0\r\n", false},
                                                 {"[Common]\r\nWrite=1\r\n", false}}) {
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(MarksByDefault(path), expected) << content;
  }
}

}  // namespace
}  // namespace quellorn
