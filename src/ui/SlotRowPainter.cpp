/*
 * Paints the contents of one slot row from a SlotRow record: a background that depends on the
 * focus state, a separator line, up to four elided text lines, a status image and two vertical
 * level meters. DrawSlotRow lays everything out at fixed offsets from the row's top-left corner,
 * with only the text width and the meters tied to the right edge. DrawMeter works in any rectangle
 * and takes its bar position and colour from MeterY and BarColour.
 */
#include "ui/SlotRowPainter.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPalette>

namespace {

const QColor WHITE(0xFF, 0xFF, 0xFF);
const QColor BLACK(0x00, 0x00, 0x00);
const QColor GREY(0x80, 0x80, 0x80);
const QColor RED(0xFF, 0x00, 0x00);
const QColor ORANGE(0xFF, 0x66, 0x00);
const QColor GREEN(0x00, 0xFF, 0x00);
// The focused row while the list does not have the keyboard focus.
const QColor INACTIVE_SELECTION(0xE4, 0xE4, 0xE4);
const QColor ROW_SEPARATOR(0xEE, 0xEE, 0xEE);

constexpr int TEXT_LEFT = 60;
// The texts stop short of the left meter.
constexpr int TEXT_RIGHT_MARGIN = 44;

// Text with its top left corner at (x, y), cut with an ellipsis at width.
void DrawTextAt(QPainter &painter, int x, int y, int width, const std::string &text) {
  const QFontMetrics metrics(painter.font());
  // Text wider than width is cut at the right with an ellipsis; the box is one line of the font's
  // height.
  const QString shown = metrics.elidedText(QString::fromStdString(text), Qt::ElideRight, width);
  painter.drawText(QRect(x, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                   shown);
}

void SetFont(QPainter &painter, int point_size, bool bold) {
  // Starts from the painter's current font, so the family stays and only size and weight change.
  QFont font = painter.font();
  font.setPointSize(point_size);
  font.setBold(bold);
  painter.setFont(font);
}

const QPixmap &Image(const StatusImages &images, RowIcon icon) {
  switch (icon) {
    case RowIcon::Ok:
      return images.ok;
    case RowIcon::Disabled:
      return images.disabled;
    case RowIcon::Error:
      break;
  }
  // Error, and any value the switch does not list, fall through to the error image.
  return images.error;
}

}  // namespace

void DrawMeter(QPainter &painter, const QRect &r, float level, float mark) {
  const int left = r.left(), top = r.top();
  // right and bottom are one past the last pixel, unlike QRect::right() and bottom().
  const int right = r.left() + r.width(), bottom = r.top() + r.height();  // exclusive
  painter.fillRect(r, WHITE);
  painter.setPen(QPen(GREY, 1));
  painter.setBrush(Qt::NoBrush);
  // With a 1-pixel pen, a rectangle one pixel smaller than r puts the outline on r's outermost
  // pixels.
  painter.drawRect(QRect(left, top, r.width() - 1, r.height() - 1));
  const int y = MeterY(level, top, bottom);
  const MeterColour colour = BarColour(level, mark);
  const QColor bar = colour == MeterColour::Red ? RED : colour == MeterColour::Orange ? ORANGE : GREEN;
  // The bar spans from one row under y down to the last row, both corners inclusive; it is skipped
  // when there is no row below y.
  if (y + 1 < bottom) painter.fillRect(QRect(QPoint(left + 1, y + 1), QPoint(right - 1, bottom - 1)), bar);
  // A mark of 1.0 or more draws no line.
  if (mark < 1.0f) {
    const int y2 = MeterY(mark, top, bottom) + 1;
    painter.setPen(QPen(GREY, 1));
    painter.drawLine(left, y2, right - 1, y2);
  }
}

void DrawSlotRow(QPainter &painter, const QRect &rect, const SlotRow &row, bool focused, bool selected,
                 const StatusImages &images) {
  // The focused row uses the palette's active highlight; a row that is selected while the list
  // lacks keyboard focus gets a fixed light grey.
  if (focused)
    painter.fillRect(rect, QPalette().color(QPalette::Active, QPalette::Highlight));
  else if (selected)
    painter.fillRect(rect, INACTIVE_SELECTION);
  painter.setPen(ROW_SEPARATOR);
  painter.drawLine(0, rect.height() - 1, rect.width() - 1, rect.height() - 1);

  const int right = rect.width();
  // Texts run from x = 60 to 44 pixels before the right edge; e.g. a 300-pixel row gives 196, and
  // narrower rows clamp at 0.
  const int text_width = std::max(right - TEXT_RIGHT_MARGIN - TEXT_LEFT, 0);
  SetFont(painter, 10, true);
  painter.setPen(focused ? WHITE : BLACK);
  DrawTextAt(painter, TEXT_LEFT, 4, text_width, row.Name);

  SetFont(painter, 10, false);
  painter.setPen(row.InputError ? RED : focused ? WHITE : GREY);
  DrawTextAt(painter, TEXT_LEFT, 20, text_width, row.Input);
  // A non-empty running time replaces the status line with the file name and the time.
  if (!row.Elapsed.empty()) {
    SetFont(painter, 7, false);
    painter.setPen(focused ? WHITE : GREY);
    DrawTextAt(painter, TEXT_LEFT, 38, text_width, row.File);
    SetFont(painter, 10, false);
    painter.setPen(focused ? WHITE : BLACK);
    DrawTextAt(painter, TEXT_LEFT, 50, text_width, row.Elapsed);
  } else if (!row.Status.empty()) {
    painter.setPen(row.StatusError ? RED : focused ? WHITE : GREY);
    DrawTextAt(painter, TEXT_LEFT, 38, text_width, row.Status);
  }

  painter.drawPixmap(QRect(2, 12, 48, 48), Image(images, row.Icon));

  // Two meters 16 pixels wide that share one pixel column, reaching down to y = 64.
  DrawMeter(painter, QRect(QPoint(right - 39, 4), QSize(16, 60)), row.Left, row.Mark);
  DrawMeter(painter, QRect(QPoint(right - 24, 4), QSize(16, 60)), row.Right, row.Mark);
}
