#pragma once
// Whether a text colour reads on a background: the contrast ratio of their relative
// luminances, from 1 (the same colour) to 21 (black on white). Normal text reads well from
// 4.5 on.

#include <QColor>

constexpr double ReadableContrast = 4.5;

double ContrastRatio(const QColor& a, const QColor& b);

// The colour where it reads on the background, black otherwise.
QColor ReadableOn(const QColor& colour, const QColor& background);
