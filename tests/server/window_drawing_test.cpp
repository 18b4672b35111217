// The speech server's window on a real X server (Xvfb), with the real engine's voice and quality
// names: every text of every control fits in the room that the control gives it, in the font
// that the window really got. A text that does not fit is cut on the screen: a label runs under
// the control beside it, a list's entry under its arrow, a field's text past its frame.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/text_to_speech_engine.h"
#include "platform/com/apartment.h"
#include "platform/http/http_server.h"
#include "server/main_window.h"
#include "tests/support/built_programs.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

class SilentBoxes : public MessageBoxes {
 public:
  void ShowError(const std::string& caption, const std::string& text) override {
    ADD_FAILURE() << caption << ": " << text;
  }
  void ShowMessage(const std::string& caption, const std::string& text) override {
    ADD_FAILURE() << caption << ": " << text;
  }
};

// What the text covers on the screen from where it starts: its advance, or its ink where a
// glyph reaches beyond the advance.
int TextWidth(const QFontMetrics& metrics, const QString& text) {
  return std::max(metrics.horizontalAdvance(text), metrics.boundingRect(text).right() + 1);
}

// The room in which a list draws its current entry: the style's field beside the arrow, less
// the pixel that the label drawing keeps clear at each side.
int EntryRoom(const QComboBox* list) {
  QStyleOptionComboBox option;
  option.initFrom(list);
  option.editable = list->isEditable();
  option.frame = list->hasFrame();
  const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                    QStyle::SC_ComboBoxEditField, list);
  return field.adjusted(1, 0, -1, 0).width();
}

// The room in which a field draws its text: the style's contents, less the field's text
// margins and the two pixels that the field keeps clear at each side.
int FieldRoom(const QLineEdit* field) {
  QStyleOptionFrame option;
  option.initFrom(field);
  option.lineWidth = field->hasFrame()
                         ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field)
                         : 0;
  QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
  contents = contents.marginsRemoved(field->textMargins());
  return contents.width() - 2 * 2;
}

int ButtonRoom(const QPushButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
}

class WindowDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0: the server takes any free port, so the test never meets another's.
    std::ofstream(folder_.File("strings.ini"), std::ios::binary) << "[Common]\r\nPort=0\r\n";
    window_ = std::make_unique<TForm1>(folder_.File("Quellorn"), boxes_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void TearDown() override {
    if (window_->httpServer().Active()) window_->Button2Click();
    window_.reset();
  }

  // Every visible control but `except` whose area meets `area`.
  std::vector<std::string> ControlsMeeting(const QRect& area, const QWidget* except) const {
    std::vector<std::string> met;
    for (const QWidget* control : window_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (control != except && control->isVisible() && control->geometry().intersects(area)) {
        met.emplace_back(control->metaObject()->className());
      }
    }
    return met;
  }

  test_support::TempFolder folder_{"window-drawing"};
  const engine::EngineRegistration registration_{
      engine::EngineOptionsForProgramFolder(test_support::BuiltProgramsFolder() + "/")};
  SilentBoxes boxes_;
  std::unique_ptr<TForm1> window_;
};

TEST_F(WindowDrawingTest, TheWindowHasTheStandInFontAtTheDesignSize) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "not drawn on an X server";
  const QFontInfo font(window_->font());
  // fonts-wine, which scripts/setup.sh installs; Liberation Sans only stands in for it.
  EXPECT_EQ(font.family().toStdString(), "MS Sans Serif");
  // 8 points at 96 pixels per inch: 11 pixels from the top of a capital to the baseline, and
  // every text, descenders included, within the 13 pixels of a label.
  const QFontMetrics metrics(window_->font());
  EXPECT_EQ(metrics.ascent(), 11);
  EXPECT_LE(metrics.height(), 13);
}

TEST_F(WindowDrawingTest, EveryLabelShowsItsWholeTextClearOfTheOtherControls) {
  TForm1& w = *window_;
  for (QLabel* label : {w.Label1, w.Label4, w.Label3, w.Label8, w.Label2, w.Label7, w.Label6}) {
    const std::string text = label->text().toStdString();
    const QFontMetrics metrics(label->font());
    const int width = TextWidth(metrics, label->text());
    EXPECT_LE(width, label->contentsRect().width()) << text;
    EXPECT_LE(metrics.height(), label->contentsRect().height()) << text;
    const QRect drawn(label->x(), label->y(), width, label->height());
    EXPECT_THAT(ControlsMeeting(drawn, label), ::testing::IsEmpty()) << text << " runs under";
  }
}

TEST_F(WindowDrawingTest, EveryEntryOfEveryListFitsBesideItsArrow) {
  TForm1& w = *window_;
  ASSERT_GT(w.ComboBox1->count(), 100) << "the real engine's voices";
  auto check = [](const QComboBox* list, const char* name) {
    const QFontMetrics metrics(list->font());
    const int room = EntryRoom(list);
    for (int i = 0; i < list->count(); ++i) {
      EXPECT_LE(TextWidth(metrics, list->itemText(i)), room)
          << name << ": " << list->itemText(i).toStdString();
    }
  };
  check(w.ComboBox1, "voice list");
  check(w.ComboBox3, "format list");
  for (int format = 0; format < w.ComboBox3->count(); ++format) {
    w.ComboBox3->setCurrentIndex(format);
    w.ComboBox3Change();
    ASSERT_GT(w.ComboBox2->count(), 0) << w.ComboBox3->currentText().toStdString();
    check(w.ComboBox2, "quality list");
  }
}

TEST_F(WindowDrawingTest, FieldsAndButtonsShowTheirWholeText) {
  TForm1& w = *window_;
  struct Case {
    QWidget* control;
    QString text;  // the widest text it is meant to show
    int room;
  };
  const Case cases[] = {
      {w.Edit1, "/var/www/html/", FieldRoom(w.Edit1)},
      {w.Edit4, "65535", FieldRoom(w.Edit4)},
      {w.Edit5, "-10", FieldRoom(w.Edit5)},
      {w.Edit3, "localhost", FieldRoom(w.Edit3)},
      {w.Button1, w.Button1->text(), ButtonRoom(w.Button1)},
      {w.Button2, w.Button2->text(), ButtonRoom(w.Button2)},
  };
  for (const auto& [control, text, room] : cases) {
    EXPECT_LE(TextWidth(QFontMetrics(control->font()), text), room) << text.toStdString();
  }
}

}  // namespace
}  // namespace quellorn

// The window and the engines live in the main thread's apartment, as in the program.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  const quellorn::com::ApartmentScope apartment;
  return RUN_ALL_TESTS();
}
