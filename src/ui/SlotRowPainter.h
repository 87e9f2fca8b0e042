#pragma once
#include <QPixmap>
#include <QRect>

#include "app/SlotRows.h"

class QPainter;

// The three status images of the slot list, from the image store.
struct StatusImages {
  QPixmap ok, disabled, error;
};

// Paints one slot row at (0, 0) of rect: name, input, file and running time or encoder
// state, status image and the two level meters at the right edge. focused: the list has the
// keyboard focus and this is its focused row (white texts on the highlight).
void DrawSlotRow(QPainter &painter, const QRect &rect, const SlotRow &row, bool focused, bool selected,
                 const StatusImages &images);

// One vertical meter in r (left, top inclusive; right, bottom exclusive): white box with a
// grey outline, the bar from the level down, and the grey nominal-level line below full scale.
void DrawMeter(QPainter &painter, const QRect &r, float level, float mark);
