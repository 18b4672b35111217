#pragma once

// TUpDown, the rate's up-down control. Main thread only, like every widget.

#include <QLineEdit>
#include <QWidget>
#include <cstdint>

namespace quellorn {

// The rate's up-down: two arrow buttons and the arrow keys, bound to a buddy field that always
// shows the position.
class TUpDown : public QWidget {
  Q_OBJECT

 public:
  TUpDown(QWidget* parent, std::int16_t min, std::int16_t max);

  void SetAssociate(QLineEdit* buddy);
  // Reading takes the buddy's text first: a whole decimal number within min..max becomes the
  // position; any other text leaves the position in force.
  std::int16_t Position();
  // Clamps to min..max and shows the result in the buddy.
  void SetPosition(std::int32_t position);

 signals:
  void PositionChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Step(int delta);

  std::int16_t min_;
  std::int16_t max_;
  std::int16_t position_ = 0;
  QLineEdit* buddy_ = nullptr;
};

}  // namespace quellorn
