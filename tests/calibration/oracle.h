// A second, deliberately plain computation of the calibration arithmetic,
// used only by the tests and by the golden-vector generator as an
// independent witness of the library's bits. It follows the numbered steps of
// the fit one by one: separate arrays named after the stores, rows rotated by
// copying, every intermediate a volatile float, and no shortcuts.
#pragma once

#include <vector>

namespace fieldlink::calibration::oracle {

// Coefficients c_0 .. c_max(m, 1) of the fit, as computed, whatever their
// values (NaN and infinities included). Expects x.size() == y.size() >= 1 and
// m >= 0; does not check for distinct abscissae.
std::vector<double> fit(const std::vector<float>& x, const std::vector<float>& y, int m);

// The evaluation, term by term.
double evaluate(unsigned raw16, const double (&c)[5]);

}  // namespace fieldlink::calibration::oracle
