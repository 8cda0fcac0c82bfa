#include "app/contrast.h"

#include <algorithm>
#include <cmath>

namespace {

// Relative luminance of an sRGB colour: each channel made linear, weighted by how bright it
// looks.
double Luminance(const QColor& c)
{
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableOn(const QColor& colour, const QColor& background)
{
    return ContrastRatio(colour, background) >= ReadableContrast ? colour : QColor(Qt::black);
}
