/*
 * Turns a folder of PLS files into one pronunciation table and a list of problems for the
 * operator. ReadLexiconFolder goes through the files by name, checks sizes before it reads, and
 * gives each file's bytes to ParseLexicon, which runs a fresh PlsReader over them. A LexiconError
 * thrown anywhere in the parsing rejects that whole file and becomes one problem line, while the
 * loop goes on to the next. The table is built once, after the last file.
 */
#include "server/lexicon_files.h"

#include <QDir>
#include <QFile>
#include <QXmlStreamReader>
#include <optional>

#include "engine/synthesis/phonetic_alphabets.h"
#include "platform/ini/ini_file.h"

namespace quellorn {
namespace {

using engine::Lexeme;
using engine::Lexicon;
using engine::PhoneticAlphabet;
using engine::Pronunciation;

constexpr std::string_view kPlsNamespace = "http://www.w3.org/2005/01/pronunciation-lexicon";

std::string Utf8(QStringView text) { return text.toString().toStdString(); }
std::u16string Utf16(QStringView text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// A forward-only reader for one document, good for a single Read. The root's attributes must be
// taken before the lexemes, because alphabet_ and english_ decide how each phoneme is turned.
class PlsReader {
 public:
  explicit PlsReader(std::string_view document)
      : xml_(QByteArray(document.data(), static_cast<qsizetype>(document.size()))) {}

  Lexicon Read() {
    // A DTD can only stand before the root element, so this loop is the one place where its
    // entities are seen.
    while (!xml_.atEnd() && xml_.readNext() != QXmlStreamReader::StartElement) {
      if (xml_.tokenType() == QXmlStreamReader::DTD) NoteOutsideEntities();
    }
    if (xml_.tokenType() != QXmlStreamReader::StartElement) {
      Fail(xml_.hasError() ? Utf8(xml_.errorString()) : "the file holds no XML element");
    }
    if (xml_.name() != u"lexicon" || xml_.namespaceUri() != QLatin1StringView(kPlsNamespace)) {
      Fail("the root element is not a PLS <lexicon> of the namespace " +
           std::string(kPlsNamespace));
    }
    // Told only after the root has been checked, so a file that is no lexicon at all is reported
    // as that first.
    if (outside_entity_) {
      throw LexiconError(dtd_line_, "the entity \"" + *outside_entity_ +
                                        "\" refers to another file, which is never read");
    }
    const QXmlStreamAttributes attributes = xml_.attributes();
    if (attributes.value(QLatin1StringView("version")) != u"1.0")
      Fail("the lexicon is not of version=\"1.0\"");
    // The root has to name an alphabet, even if every phoneme names its own: an empty name fails
    // here.
    alphabet_ = Alphabet(attributes.value(QLatin1StringView("alphabet")));
    Lexicon lexicon;
    lexicon.language = Utf8(attributes.value(
        QLatin1StringView("http://www.w3.org/XML/1998/namespace"), QLatin1StringView("lang")));
    if (lexicon.language.empty()) Fail("the lexicon has no xml:lang");
    english_ = engine::LanguageCovers("en", lexicon.language);
    while (xml_.readNextStartElement()) {
      if (xml_.name() == u"lexeme") {
        lexicon.lexemes.push_back(ReadLexeme());
      } else {
        xml_.skipCurrentElement();  // <meta>, <metadata>
      }
    }
    // The loop above ends in the same way at </lexicon> and at broken XML; only this test tells
    // them apart, and without it a truncated file would pass as a shorter lexicon.
    if (xml_.hasError()) Fail(Utf8(xml_.errorString()));
    return lexicon;
  }

 private:
  // Reports the line the reader has reached. Where the fault lies further back, the callers keep
  // an earlier line and throw LexiconError themselves.
  [[noreturn]] void Fail(const std::string& reason) const {
    throw LexiconError(xml_.lineNumber(), reason);
  }

  // Qt's reader never fetches what an entity of another file holds: it would read it as
  // nothing, silently. A lexicon that counts on one is refused instead, where its DTD says so.
  // The declarations' names point into what the reader has read so far, and are gone once it
  // reads on: the first such name is copied at the DTD itself.
  void NoteOutsideEntities() {
    dtd_line_ = xml_.lineNumber();
    for (const QXmlStreamEntityDeclaration& entity : xml_.entityDeclarations()) {
      if (!outside_entity_ && (!entity.systemId().isEmpty() || !entity.publicId().isEmpty())) {
        outside_entity_ = Utf8(entity.name());
      }
    }
  }

  PhoneticAlphabet Alphabet(QStringView name) const {
    const std::optional<PhoneticAlphabet> alphabet = engine::PhoneticAlphabetNamed(Utf8(name));
    if (!alphabet) {
      Fail(name.isEmpty()
               ? "the lexicon names no alphabet"
               : R"(the alphabet ")" + Utf8(name) + R"(" is neither "ipa" nor "x-sampa")");
    }
    return *alphabet;
  }

  // A lexeme's pronunciation is its preferred one, else its first (an alias or phonemes).
  Lexeme ReadLexeme() {
    // Kept before the children are read, so that a missing grapheme or pronunciation is reported
    // where the lexeme starts and not where it ends.
    const qint64 line = xml_.lineNumber();
    Lexeme lexeme;
    std::optional<Pronunciation> first;
    std::optional<Pronunciation> preferred;
    while (xml_.readNextStartElement()) {
      // The attributes belong to the current start tag and must be taken before ReadText moves the
      // reader on.
      const bool prefer = xml_.attributes().value(QLatin1StringView("prefer")) == u"true";
      std::optional<Pronunciation> said;
      if (xml_.name() == u"grapheme") {
        std::u16string grapheme = engine::NormalizedGrapheme(Utf16(ReadText()));
        // A grapheme that normalizes to nothing is dropped quietly; the lexeme fails below only if
        // no other is left.
        if (!grapheme.empty()) lexeme.graphemes.push_back(std::move(grapheme));
      } else if (xml_.name() == u"alias") {
        said.emplace();
        said->alias = Utf16(ReadText().trimmed());
        if (said->alias.empty()) Fail("a lexeme has an empty alias");
      } else if (xml_.name() == u"phoneme") {
        said = ReadPhoneme();
      } else {
        xml_.skipCurrentElement();  // <example>
      }
      // The earliest wins in both roles: alias A, then phonemes B and C both with prefer="true",
      // gives first = A and preferred = B, so B is used.
      if (said && !first) first = said;
      if (said && prefer && !preferred) preferred = said;
    }
    // Broken XML also ends the loop, and has to be told before the checks for missing parts, which
    // it may have caused.
    if (xml_.hasError()) Fail(Utf8(xml_.errorString()));
    if (lexeme.graphemes.empty()) throw LexiconError(line, "a lexeme has no grapheme");
    if (!first) throw LexiconError(line, "a lexeme has neither an alias nor a phoneme");
    lexeme.pronunciation = preferred ? *preferred : *first;
    return lexeme;
  }

  Pronunciation ReadPhoneme() {
    const QStringView own = xml_.attributes().value(QLatin1StringView("alphabet"));
    // A phoneme's own alphabet holds for that phoneme alone; alphabet_ stays as the root set it.
    const PhoneticAlphabet alphabet = own.isEmpty() ? alphabet_ : Alphabet(own);
    const qint64 line = xml_.lineNumber();
    const std::string transcription = Utf8(ReadText());
    Pronunciation said;
    said.kind = Pronunciation::Kind::kPhonemes;
    // The conversions run while the file is parsed, so a symbol that one of them rejects fails the
    // lexicon with the phoneme's line.
    try {
      const std::u32string ipa = engine::ToIpa(transcription, alphabet);
      said.espeak_phonemes = engine::EspeakPhonemes(ipa);
      // Flite's voices are English: their phones only for an English lexicon.
      if (english_) said.flite_phones = engine::FlitePhones(ipa);
    } catch (const engine::PhoneticError& error) {
      throw LexiconError(line, "the phoneme \"" + transcription + "\": " + error.what());
    }
    return said;
  }

  // An element's text. An entity that the document does not define itself (one of another
  // file, say) is an error: nothing is ever fetched for it.
  QString ReadText() {
    // Text can come in several pieces, for instance around a comment: "to<!-- x -->mato" is
    // gathered as "tomato". As a nested element is refused, the first end tag met is the element's
    // own.
    QString text;
    for (;;) {
      switch (xml_.readNext()) {
        case QXmlStreamReader::Characters:
          text += xml_.text();
          break;
        case QXmlStreamReader::EntityReference:
          Fail("the entity &" + Utf8(xml_.name()) + "; is not defined by the file itself");
        case QXmlStreamReader::StartElement:
          Fail("<" + Utf8(xml_.name()) + "> is not allowed here");
        case QXmlStreamReader::EndElement:
          return text;
        case QXmlStreamReader::Invalid:
          Fail(Utf8(xml_.errorString()));
        default:
          break;  // comments, processing instructions
      }
    }
  }

  QXmlStreamReader xml_;
  PhoneticAlphabet alphabet_ = PhoneticAlphabet::kIpa;
  qint64 dtd_line_ = 1;
  // The name of the first entity declared with a system or public identifier; Read refuses the
  // document when it is set.
  std::optional<std::string> outside_entity_;
  bool english_ = false;
};

std::string NotUsed(const std::string& path, const std::string& where, const std::string& why) {
  return "The pronunciation lexicon " + path + where + " is not used: " + why;
}

// Whole mebibytes are shortened, so 16777216 gives "16 MiB"; other sizes stay exact, so 1000 gives
// "1000 bytes".
std::string Mebibytes(std::int64_t bytes) {
  if (bytes % (1 << 20) != 0) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes >> 20) + " MiB";
}

// The one line for the files from `first` on, which would pass the total.
std::string PastTheTotal(const QFileInfoList& files, qsizetype first, std::int64_t total) {
  // With five files and `first` at 2, two follow, and the line says "and the 2 after it are".
  const qsizetype after = files.size() - first - 1;
  return "The pronunciation lexicon " + files[first].absoluteFilePath().toStdString() +
         (after == 0   ? std::string(" is")
          : after == 1 ? std::string(" and the one after it are")
                       : " and the " + std::to_string(after) + " after it are") +
         " not used: with it the lexicon files would pass " + Mebibytes(total) + " together";
}

}  // namespace

std::string ConfiguredLexiconFolder(const TIniFile& file, const std::string& base_folder) {
  std::string folder = file.ReadString(kLexiconSection, "Folder", "");
  // The empty case must come first, as front() needs a character.
  if (folder.empty() || folder.front() == '/') return folder;
  return base_folder + folder;
}

engine::Lexicon ParseLexicon(std::string_view document) { return PlsReader(document).Read(); }

LexiconFolder ReadLexiconFolder(const std::string& folder, const LexiconLimits& limits) {
  LexiconFolder read;
  const QDir dir(QString::fromStdString(folder));
  if (!dir.exists()) {
    read.problems.push_back("The pronunciation lexicon folder " + folder +
                            " named by [Lexicon] Folder= in strings.ini does not exist");
    return read;
  }
  engine::LexiconTableBuilder table;
  std::int64_t total = 0;
  // Sorting by name fixes the order in which lexicons enter the table and which files are left out
  // once the total is met.
  const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.pls")}, QDir::Files, QDir::Name);
  for (qsizetype i = 0; i < files.size(); ++i) {
    const QFileInfo& info = files[i];
    const std::string path = info.absoluteFilePath().toStdString();
    QFile file(info.absoluteFilePath());
    // An oversized file is skipped before the total is touched, so it takes no room from the
    // others.
    if (info.size() > limits.file_bytes) {
      read.problems.push_back(
          NotUsed(path, "", "it is larger than " + Mebibytes(limits.file_bytes)));
      continue;
    }
    // Every file read counts, used or not: reading is what the total bounds, with the table.
    if (total + info.size() > limits.total_bytes) {
      read.problems.push_back(PastTheTotal(files, i, limits.total_bytes));
      // Stops even if a later file is small enough to fit: with 250 of 256 MiB used, a 10 MiB file
      // ends the loop for a 1 MiB one behind it too.
      break;
    }
    total += info.size();
    if (!file.open(QIODevice::ReadOnly)) {
      read.problems.push_back(NotUsed(path, "", Utf8(file.errorString())));
      continue;
    }
    const QByteArray bytes = file.read(limits.file_bytes + 1);
    try {
      const Lexicon lexicon =
          ParseLexicon(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      // Reached only when the whole document has parsed, so a file with a fault near its end adds
      // none of its lexemes to the table or the count.
      table.Add(lexicon);
      read.lexemes += lexicon.lexemes.size();
      read.files.push_back(path);
    } catch (const LexiconError& error) {
      read.problems.push_back(
          NotUsed(path, ", line " + std::to_string(error.Line()) + ",", error.what()));
    }
  }
  read.table = table.Build();
  return read;
}

}  // namespace quellorn
