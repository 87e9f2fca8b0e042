#pragma once
#include <QAbstractScrollArea>
#include <functional>

class QPainter;

// The painted slot list (vdtSlots): one row per slot, no columns. At most one row has the
// focus; it is 30 pixels taller than the others and shows the row buttons in that strip.
// Rows are painted by DrawNode; the list itself holds no slot data. Coordinates of rows and
// of the buttons (children of the viewport) are the viewport's.
class SlotListView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  // Holds the drawing down to y = 64 with a small margin.
  static constexpr int DEFAULT_ROW_HEIGHT = 70;
  static constexpr int FOCUSED_EXTRA_HEIGHT = 30;

  explicit SlotListView(QWidget *parent = nullptr);

  // Creates count rows, none focused.
  void SetRowCount(int count);
  int RowCount() const noexcept { return row_count; }
  // The focused row, -1 when none.
  int FocusedRow() const noexcept { return focused_row; }
  // Moves the focus (-1: none): the old row shrinks, the new one grows, then focusChanged.
  void SetFocusedRow(int row);
  // A row's rectangle in the viewport's coordinates; empty for no row.
  QRect RowRect(int row) const;
  int RowHeight(int row) const noexcept;
  // The row at a point of the viewport, -1 when none.
  int RowAt(const QPoint &point) const;

  // Paints one row: the painter is clipped to and translated onto the row, rect is the row
  // at (0, 0). selected: this is the focused row; focused: besides, the list has the
  // keyboard focus.
  std::function<void(QPainter &painter, int row, const QRect &rect, bool focused, bool selected)> DrawNode;

 signals:
  // After a focus change (the rows have their new heights).
  void focusChanged(int row);
  // The viewport was resized or scrolled: buttons on a row must follow it.
  void rowsMoved();
  // Right click at a point of the viewport, after the row under it got the focus.
  void popupRequested(const QPoint &global_position);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;

 private:
  int RowTop(int row) const noexcept;  // in content coordinates
  int ContentHeight() const noexcept;
  void UpdateScrollBar();
  void ScrollTo(int row);

  int row_count = 0;
  int focused_row = -1;
};
