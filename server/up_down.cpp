#include "server/up_down.h"

#include <QKeyEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quellorn {

TUpDown::TUpDown(QWidget* parent, std::int16_t min, std::int16_t max)
    : QWidget(parent), min_(min), max_(max) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (int delta : {+1, -1}) {
    auto* button = new QToolButton(this);
    button->setArrowType(delta > 0 ? Qt::UpArrow : Qt::DownArrow);
    button->setAutoRepeat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    layout->addWidget(button);
    connect(button, &QToolButton::clicked, this, [this, delta] { Step(delta); });
  }
  setFocusPolicy(Qt::StrongFocus);
}

void TUpDown::SetAssociate(QLineEdit* buddy) {
  buddy_ = buddy;
  buddy_->installEventFilter(this);
  buddy_->setText(QString::number(position_));
}

std::int16_t TUpDown::Position() {
  if (buddy_) {
    bool ok = false;
    int typed = buddy_->text().toInt(&ok, 10);
    if (ok && typed >= min_ && typed <= max_) position_ = static_cast<std::int16_t>(typed);
  }
  return position_;
}

void TUpDown::SetPosition(std::int32_t position) {
  position_ = static_cast<std::int16_t>(std::clamp<std::int32_t>(position, min_, max_));
  if (buddy_) buddy_->setText(QString::number(position_));
  emit PositionChanged();
}

void TUpDown::Step(int delta) { SetPosition(Position() + delta); }  // clamped: no wrap-around

void TUpDown::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up) return Step(+1);
  if (event->key() == Qt::Key_Down) return Step(-1);
  QWidget::keyPressEvent(event);
}

// The arrow keys step the position while the buddy has the focus, too.
bool TUpDown::eventFilter(QObject* watched, QEvent* event) {
  if (watched == buddy_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      Step(key == Qt::Key_Up ? +1 : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quellorn
