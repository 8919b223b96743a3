/*
 * Does the arithmetic of QuickTime's 3 x 3 matrices: classifies and inverts them, maps rectangles
 * through them and builds one from a pair of rectangles. The work is done in double, with Element
 * converting from fixed point on the way in and Store or X2Fix on the way out. Points are row
 * vectors, so translation sits in the third row and perspective in the third column. Store refuses
 * a value that does not fit, while X2Fix and ToShort clamp it.
 */
#include <QuickTime/ImageCompression.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kFixedOne = 65536.0;
constexpr double kFractOne = 1073741824.0;

// The third column has 30 fraction bits and the other two 16, so 1.0 is 0x40000000 there and
// 0x00010000 elsewhere.
double Element(const MatrixRecord& m, int row, int col)
{
    return m.matrix[row][col] / (col == 2 ? kFractOne : kFixedOne);
}

bool Store(double v, int col, Fixed& out)
{
    const double scaled = std::nearbyint(v * (col == 2 ? kFractOne : kFixedOne));
    // Written as a negated range test so that NaN is refused too. In the first two columns 32768.0
    // scales to 2147483648 and fails; in the third, 2.0 already does.
    if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0))
        return false;
    out = Fixed(scaled);
    return true;
}

// Applies the matrix to a point (row vector times matrix, as QuickTime does).
void Apply(const MatrixRecord& m, double x, double y, double& outX, double& outY)
{
    const double u = x * Element(m, 0, 0) + y * Element(m, 1, 0) + Element(m, 2, 0);
    const double v = x * Element(m, 0, 1) + y * Element(m, 1, 1) + Element(m, 2, 1);
    const double w = x * Element(m, 0, 2) + y * Element(m, 1, 2) + Element(m, 2, 2);
    // A point with w of 0 has no finite image; its undivided coordinates are returned instead.
    outX = w != 0 ? u / w : u;
    outY = w != 0 ? v / w : v;
}

SInt16 ToShort(double v)
{
    return SInt16(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
}

}   // namespace

void SetIdentityMatrix(MatrixRecord* matrix)
{
    if (!matrix)
        return;
    *matrix = MatrixRecord{{{IntToFixed(1), 0, 0}, {0, IntToFixed(1), 0}, {0, 0, kFract1}}};
}

SInt16 GetMatrixType(const MatrixRecord* m)
{
    if (!m)
        return identityMatrixType;
    // The tests run from the most general type down, so each one may assume that the earlier ones
    // found nothing.
    const auto& a = m->matrix;
    if (a[0][2] != 0 || a[1][2] != 0 || a[2][2] != kFract1)
        return perspectiveMatrixType;
    const bool translates = a[2][0] != 0 || a[2][1] != 0;
    if (a[0][1] != 0 || a[1][0] != 0)
        return translates ? linearTranslateMatrixType : linearMatrixType;
    if (a[0][0] != IntToFixed(1) || a[1][1] != IntToFixed(1))
        return translates ? scaleTranslateMatrixType : scaleMatrixType;
    return translates ? translateMatrixType : identityMatrixType;
}

Boolean InverseMatrix(const MatrixRecord* m, MatrixRecord* im)
{
    if (!m || !im)
        return kFalse;
    double a[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            a[r][c] = Element(*m, r, c);
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (std::fabs(det) < 1e-12)
        return kFalse;
    double inv[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Taking the indices cyclically builds the cofactor's sign in, and swapping r and c
            // transposes. For r = 0, c = 1 this gives a21 * a02 - a22 * a01, which is already
            // negated.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    // A homogeneous inverse is defined up to scale: keep the last element 1 where it can be.
    if (std::fabs(inv[2][2]) > 1e-12) {
        const double s = inv[2][2];
        for (auto& row : inv)
            for (double& v : row)
                v /= s;
    }
    // Filled aside, so *im keeps its old value when an element does not fit.
    MatrixRecord out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!Store(inv[r][c], c, out.matrix[r][c]))
                return kFalse;
    *im = out;
    return kTrue;
}

Boolean TransformRect(const MatrixRecord* matrix, Rect* r, FixedPoint* points)
{
    if (!matrix || !r)
        return kFalse;
    const double xs[4] = {double(r->left), double(r->right), double(r->right), double(r->left)};
    const double ys[4] = {double(r->top), double(r->top), double(r->bottom), double(r->bottom)};
    double tx[4], ty[4];
    for (int i = 0; i < 4; ++i) {
        Apply(*matrix, xs[i], ys[i], tx[i], ty[i]);
        if (points)
            points[i] = {X2Fix(tx[i]), X2Fix(ty[i])};
    }
    // The result is the upright box around the four moved corners, so a rotated rectangle grows.
    r->left = ToShort(*std::min_element(tx, tx + 4));
    r->right = ToShort(*std::max_element(tx, tx + 4));
    r->top = ToShort(*std::min_element(ty, ty + 4));
    r->bottom = ToShort(*std::max_element(ty, ty + 4));
    // Relies on the type constants being ordered, with those that keep rectangles upright below
    // linearMatrixType.
    return GetMatrixType(matrix) < linearMatrixType ? kTrue : kFalse;
}

void RectMatrix(MatrixRecord* matrix, const Rect* srcRect, const Rect* dstRect)
{
    if (!matrix || !srcRect || !dstRect)
        return;
    SetIdentityMatrix(matrix);
    const int sw = srcRect->right - srcRect->left, sh = srcRect->bottom - srcRect->top;
    const double sx = sw ? double(dstRect->right - dstRect->left) / sw : 1.0;
    const double sy = sh ? double(dstRect->bottom - dstRect->top) / sh : 1.0;
    matrix->matrix[0][0] = X2Fix(sx);
    matrix->matrix[1][1] = X2Fix(sy);
    // The scale works about the origin, so the scaled source corner is taken off. Mapping 20..120
    // onto 30..80 gives scale 0.5 and translation 30 - 20 * 0.5 = 20.
    matrix->matrix[2][0] = X2Fix(dstRect->left - srcRect->left * sx);
    matrix->matrix[2][1] = X2Fix(dstRect->top - srcRect->top * sy);
}

Fixed X2Fix(double x)
{
    const double scaled = std::nearbyint(x * kFixedOne);
    // NaN fails the comparison as well and becomes 0; a large value such as 40000.0 becomes the
    // greatest Fixed.
    if (!(scaled < 2147483647.0))
        return x != x ? 0 : Fixed(0x7FFFFFFF);
    if (!(scaled > -2147483648.0))
        return Fixed(0x80000000);
    return Fixed(scaled);
}

double Fix2X(Fixed x)
{
    return x / kFixedOne;
}
