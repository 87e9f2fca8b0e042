/*
 * Draws a variable-height list on a scroll area without holding any row data: every row is 70
 * pixels high except the single focused row, which is 30 pixels taller. All positions follow from
 * row_count and focused_row alone. Painting hands each visible row to the DrawNode callback.
 * Mouse, keyboard and outside callers all move the focus through SetFocusedRow, which resizes the
 * scroll range, scrolls the row into view, repaints and then emits focusChanged. Resizes and
 * scrolls emit rowsMoved so that widgets placed on a row can follow it.
 */
#include "ui/SlotListView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

SlotListView::SlotListView(QWidget *parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  verticalScrollBar()->setSingleStep(DEFAULT_ROW_HEIGHT / 2);
}

void SlotListView::SetRowCount(int count) {
  // A negative count gives an empty list; the focus is dropped because old row indices no longer
  // mean anything.
  row_count = std::max(count, 0);
  focused_row = -1;
  UpdateScrollBar();
  viewport()->update();
}

int SlotListView::RowHeight(int row) const noexcept {
  return DEFAULT_ROW_HEIGHT + (row == focused_row ? FOCUSED_EXTRA_HEIGHT : 0);
}

int SlotListView::RowTop(int row) const noexcept {
  // Rows below the focused one are pushed down by its extra strip; e.g. with row 2 focused, row 3
  // starts at 3*70+30 = 240 while row 2 still starts at 140.
  return row * DEFAULT_ROW_HEIGHT + (focused_row >= 0 && focused_row < row ? FOCUSED_EXTRA_HEIGHT : 0);
}

// RowTop of one past the last row is the total height: 5 rows with one focused give 5*70+30 = 380.
int SlotListView::ContentHeight() const noexcept { return RowTop(row_count); }

QRect SlotListView::RowRect(int row) const {
  if (row < 0 || row >= row_count) return {};
  return QRect(0, RowTop(row) - verticalScrollBar()->value(), viewport()->width(), RowHeight(row));
}

int SlotListView::RowAt(const QPoint &point) const {
  // Converts to content coordinates, then scans every row; a point below the last row yields -1.
  int y = point.y() + verticalScrollBar()->value();
  for (int row = 0; row < row_count; row++)
    if (y >= RowTop(row) && y < RowTop(row) + RowHeight(row)) return row;
  return -1;
}

void SlotListView::SetFocusedRow(int row) {
  // Anything outside -1..row_count-1 clears the focus rather than failing.
  if (row < -1 || row >= row_count) row = -1;
  if (row == focused_row) return;
  // The heights change first (the old row shrinks, the new one grows), then the handlers run.
  focused_row = row;
  // The range is widened before ScrollTo so that the enlarged row can be scrolled fully into view.
  UpdateScrollBar();
  if (row >= 0) ScrollTo(row);
  viewport()->update();
  emit focusChanged(row);
}

void SlotListView::UpdateScrollBar() {
  QScrollBar *bar = verticalScrollBar();
  // The maximum stops at zero when everything fits, so the bar never scrolls past the last row.
  bar->setRange(0, std::max(0, ContentHeight() - viewport()->height()));
  bar->setPageStep(viewport()->height());
}

void SlotListView::ScrollTo(int row) {
  QScrollBar *bar = verticalScrollBar();
  const int top = RowTop(row);
  const int bottom = top + RowHeight(row);
  // Scrolls only when the row sticks out: with a 250-pixel viewport at value 0 and row 3 focused
  // (210..310), the value becomes min(210, 60) = 60; the min keeps the top visible when a row is
  // taller than the viewport.
  if (top < bar->value())
    bar->setValue(top);
  else if (bottom > bar->value() + viewport()->height())
    bar->setValue(std::min(top, bottom - viewport()->height()));
}

void SlotListView::paintEvent(QPaintEvent *event) {
  QPainter painter(viewport());
  const bool list_focused = hasFocus();
  const QRect dirty = event->rect();
  for (int row = 0; row < row_count; row++) {
    const QRect rect = RowRect(row);
    // Rows outside the area being repainted are skipped.
    if (!rect.intersects(dirty)) continue;
    if (!DrawNode) continue;
    painter.save();
    painter.setClipRect(rect);
    // Clipping and translating let DrawNode draw from (0, 0) without spilling onto its neighbours;
    // save and restore undo both before the next row.
    painter.translate(rect.topLeft());
    const bool selected = row == focused_row;
    DrawNode(painter, row, QRect(QPoint(0, 0), rect.size()), list_focused && selected, selected);
    painter.restore();
  }
}

void SlotListView::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBar();
  // The viewport's height sets the range and page step, so both are recomputed; rowsMoved lets row
  // buttons follow the new width.
  emit rowsMoved();
}

void SlotListView::scrollContentsBy(int, int) {
  // Rows are placed from the scroll bar's value, so the whole viewport is repainted instead of
  // shifting its pixels; rowsMoved lets listeners move widgets sitting on the rows.
  viewport()->update();
  emit rowsMoved();
}

void SlotListView::mousePressEvent(QMouseEvent *event) {
  // The row is found with the heights as they were before the click changes the focus.
  const int row = RowAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
    // A click below the last row keeps the focus where it is.
    if (row >= 0) SetFocusedRow(row);
    setFocus(Qt::MouseFocusReason);
  }
  // Emitted after the focus moved, so the receiver sees the clicked row as focused; other buttons
  // are only accepted.
  if (event->button() == Qt::RightButton) emit popupRequested(event->globalPosition().toPoint());
  event->accept();
}

void SlotListView::keyPressEvent(QKeyEvent *event) {
  // last is -1 for an empty list, so Up and End then resolve to no focus.
  const int last = row_count - 1;
  switch (event->key()) {
    case Qt::Key_Escape:
      // No row focused: the row shrinks back and the buttons go.
      if (focused_row >= 0) SetFocusedRow(-1);
      return;
    case Qt::Key_Up:
      SetFocusedRow(focused_row < 0 ? last : std::max(focused_row - 1, 0));
      return;
    case Qt::Key_Down:
      // On an empty list, 0 is out of range and SetFocusedRow turns it into -1.
      SetFocusedRow(focused_row < 0 ? 0 : std::min(focused_row + 1, last));
      return;
    case Qt::Key_Home:
      SetFocusedRow(row_count > 0 ? 0 : -1);
      return;
    case Qt::Key_End:
      SetFocusedRow(last);
      return;
    case Qt::Key_Menu:
      // The popup opens at the centre of the focused row, mapped from viewport to screen
      // coordinates.
      if (focused_row >= 0) emit popupRequested(viewport()->mapToGlobal(RowRect(focused_row).center()));
      return;
    default:
      QAbstractScrollArea::keyPressEvent(event);
  }
}

void SlotListView::focusInEvent(QFocusEvent *event) {
  QAbstractScrollArea::focusInEvent(event);
  // The focused row's texts turn white only while the list has the keyboard focus.
  viewport()->update();
}

void SlotListView::focusOutEvent(QFocusEvent *event) {
  QAbstractScrollArea::focusOutEvent(event);
  // Repaints so the focused row switches to its colours for a list without keyboard focus.
  viewport()->update();
}
