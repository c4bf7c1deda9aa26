/*
 * Evaluates pivot-based lower bounds and reads the text files that map distances to them. Each
 * formula is a small term function wrapped by SingleBound or PairBound, which loop over pivots,
 * raise each term to a shared exponent and keep the maximum. The table kFormulas ties numeric ids
 * to these wrappers; SelectLowerBound looks an id up and ComputeLowerBound calls the stored
 * pointer. The exponent is one value for the process, so setting a bound on one object also
 * changes what the others compute. Mapping files are parsed into lines closed by terminators, on
 * which FindDS2LBMapping relies to stop.
 */
#include "distances/lower_bounds.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "foundation/lib_string.h"
#include "foundation/text_stream.h"

namespace QEL::Index {

namespace {

// Read once per evaluation; written only by SetLowerBound.
std::atomic<double> gExponent{2.0};

// The term raised to the exponent (not at all for exactly 1), then the running maximum: a term
// that is not a number leaves the maximum unchanged.
inline void Raise(double term, double exponent, double& maximum) {
  // With exponent 2 a term of -3 becomes 9 and can win; with exponent 1 it stays negative and
  // can't pass the starting maximum of 0. A negative term under a fractional exponent becomes NaN.
  if (exponent != 1.0) {
    term = std::pow(term, exponent);
  }
  // A comparison with NaN is false, so such a term is dropped here without a separate test.
  // Writing this as a negated "less or equal" would let NaN in.
  if (term > maximum) {
    maximum = term;
  }
}

// A formula over the pivots one at a time: term(x_i, y_i).
template <double (*Term)(double x, double y)>
double SingleBound(const cPivotBoundArguments& a, double radius) {
  // Loaded once so that every term of this evaluation uses the same exponent. Relaxed order is
  // enough because no other data is published through this variable.
  const double exponent = gExponent.load(std::memory_order_relaxed);
  double maximum = 0.0;
  for (std::uint32_t i = 0; i < a.pivotCount; ++i) {
    Raise(Term(a.objectDistances[i], a.queryDistances[i]), exponent, maximum);
    // Once the bound passes radius the candidate can already be discarded, so the rest is skipped.
    // The returned value is then merely some value above radius, not the maximum over all pivots.
    // The comparison uses the raised terms, so radius has to be on that same scale.
    if (maximum > radius) {
      return maximum;
    }
  }
  return maximum;
}

// A formula over ordered pivot pairs, row by row with i = j included: term(x_i, y_i, x_j, y_j,
// M_ij). At most pairBudget + 1 pairs are taken.
template <double (*Term)(double xi, double yi, double xj, double yj, double mij)>
double PairBound(const cPivotBoundArguments& a, double radius) {
  const double exponent = gExponent.load(std::memory_order_relaxed);
  double maximum = 0.0;
  std::uint64_t pairs = 0;
  for (std::uint32_t i = 0; i < a.pivotCount; ++i) {
    // The row step is matrixOrder, not pivotCount, so fewer pivots than the matrix holds can be
    // used: the leading ones are taken. Widening i first keeps the product from wrapping at 32
    // bits.
    const double* row = a.pivotMatrix + static_cast<std::size_t>(i) * a.matrixOrder;
    for (std::uint32_t j = 0; j < a.pivotCount; ++j) {
      Raise(Term(a.objectDistances[i], a.queryDistances[i], a.objectDistances[j],
                 a.queryDistances[j], row[j]),
            exponent, maximum);
      // The pair is counted after its term has been taken, and diagonal pairs count too. With 8
      // pivots and a budget of 10, the loop takes all 8 pairs of row 0 and the first 3 of row 1,
      // then returns. Stopping early can only make the maximum smaller, so a valid bound stays
      // valid.
      if (maximum > radius || ++pairs > a.pairBudget) {
        return maximum;
      }
    }
  }
  return maximum;
}

// Has the signature of a formula so that it fits the same function pointer, but applies neither
// the exponent nor the early stop. The value exceeds each radius below 500.
double ConstantLowerBound500(const cPivotBoundArguments& arguments, double radius) {
  (void)arguments;
  (void)radius;
  return 500.0;
}

// The terms, named by their ids (m for a minus sign); x = x_i, y = y_i, and for pairs also
// xj = x_j, yj = y_j and m = M_ij.
double S_m2(double x, double y) { return std::fabs(y - x); }
// For i = j the numerator is 0 and the pivot's distance to itself is 0 as well, so the division
// gives NaN, which Raise passes over. For x = 1, y = 3, xj = 2, yj = 2 and m = 2 the term is |6 -
// 2| / 2 = 2.
double P_m3(double x, double y, double xj, double yj, double m) {
  return std::fabs(y * xj - yj * x) / m;
}
// No absolute value is taken here, and equal distances do not give 0: x = y = 0.5 yields (0.5 -
// 0.25) * 0.5 = 0.125.
double S399370(double x, double y) { return (x - x * y) * y; }
double S398950(double x, double y) { return (y - y * x) * x; }
double S383782(double x, double y) { return (y * y - x) * y; }
double P383404(double, double y, double xj, double, double) { return (y - y * y) * xj; }
double S383398(double x, double y) { return (y - y * y) * x; }
double S381190(double x, double y) { return y * std::fabs(y - x); }
double P245184(double x, double y, double xj, double, double) { return std::fabs(xj * (y - x)); }
double P245060(double x, double y, double xj, double yj, double) {
  return std::fabs(y * xj - yj * x);
}
double P242738(double, double y, double xj, double, double) {
  return std::fabs((y - xj) * xj * y);
}
// Gives the same value as S238320, as S239458 does with S238314; the ids remain separately
// selectable.
double S239464(double x, double y) { return std::fabs((x - y) * 2 * x); }
double S239458(double x, double y) { return std::fabs((x - y) * x * x); }
double P238776(double, double, double xj, double yj, double m) {
  return std::fabs((yj - xj) * 2 * m);
}
double P238374(double, double, double xj, double yj, double m) {
  return std::fabs((yj - xj) * (xj - m));
}
double P238350(double x, double y, double xj, double, double) {
  return std::fabs((y - x) * x * xj);
}
double S238320(double x, double y) { return std::fabs((y - x) * 2 * x); }
double S238314(double x, double y) { return std::fabs((y - x) * x * x); }
double P238168(double x, double y, double xj, double yj, double) {
  return std::fabs((y - x) * (yj + xj));
}
double P238150(double x, double y, double xj, double yj, double) {
  return std::fabs((y - x) * (yj - xj));
}
double P238132(double x, double y, double, double yj, double) {
  return std::fabs((y - x) * (x + yj));
}
double P238126(double x, double y, double, double yj, double) {
  return std::fabs((y - x) * x * yj);
}
double P238012(double, double, double xj, double yj, double m) {
  return std::fabs((yj - xj) * (yj + m));
}
double P238006(double, double, double xj, double yj, double m) {
  return std::fabs((yj - xj) * yj * m);
}
double P237976(double x, double y, double xj, double, double) {
  return std::fabs((y - x) * (y + xj));
}
double P237970(double x, double y, double xj, double, double) {
  return std::fabs((y - x) * y * xj);
}
double P237958(double x, double y, double xj, double, double) {
  return std::fabs((y - x) * (y - xj));
}
double S237934(double x, double y) { return std::fabs((y - x) * x * y); }
double P236032(double x, double y, double, double yj, double) {
  return std::fabs((y + yj) * (y - x));
}
double P235646(double x, double y, double xj, double yj, double) {
  return std::fabs(y * yj - x * xj);
}
double P235440(double, double y, double xj, double yj, double) {
  return std::fabs(y * yj - y * xj);
}
double P231386(double, double y, double xj, double yj, double) {
  return std::fabs(2 * y * (yj - xj));
}
double S231262(double x, double y) { return std::fabs(2 * y * (y - x)); }
double S230856(double x, double y) { return std::fabs(y * y - x * x); }
double S230640(double x, double y) { return std::fabs(y * y * (y - x)); }
double P227062(double, double, double xj, double yj, double m) {
  return std::fabs((yj - xj) * m);
}
double P227056(double x, double y, double xj, double, double) { return std::fabs((y - x) * xj); }
double S227050(double x, double y) { return std::fabs((y - x) * x); }
double P227044(double x, double y, double, double yj, double) { return std::fabs((y - x) * yj); }
double S227038(double x, double y) { return std::fabs((y - x) * y); }
double P18904(double x, double y, double xj, double yj, double) { return (y - x) - (yj - xj); }
// Already squared before Raise applies the exponent, so under exponent 2 a difference of 0.5 ends
// up as 0.0625.
double S18678(double x, double y) { return (y - x) * (y - x); }
double P12228(double x, double y, double xj, double yj, double) { return y - yj - (x - xj); }

struct cFormula {
  std::int32_t id;
  LowerBoundFunction function;
};

// The wrapper must match the term: SingleBound takes two-argument terms and PairBound
// five-argument ones, and a mismatch does not compile. An id paired with another formula's term
// does compile, so check both halves of an entry when editing. Ids must stay unique, since the
// lookup takes the first match.
constexpr cFormula kFormulas[] = {
    {-2, SingleBound<S_m2>},          {-3, PairBound<P_m3>},
    {399370, SingleBound<S399370>},   {398950, SingleBound<S398950>},
    {383782, SingleBound<S383782>},   {383404, PairBound<P383404>},
    {383398, SingleBound<S383398>},   {381190, SingleBound<S381190>},
    {245184, PairBound<P245184>},     {245060, PairBound<P245060>},
    {242738, PairBound<P242738>},     {239464, SingleBound<S239464>},
    {239458, SingleBound<S239458>},   {238776, PairBound<P238776>},
    {238374, PairBound<P238374>},     {238350, PairBound<P238350>},
    {238320, SingleBound<S238320>},   {238314, SingleBound<S238314>},
    {238168, PairBound<P238168>},     {238150, PairBound<P238150>},
    {238132, PairBound<P238132>},     {238126, PairBound<P238126>},
    {238012, PairBound<P238012>},     {238006, PairBound<P238006>},
    {237976, PairBound<P237976>},     {237970, PairBound<P237970>},
    {237958, PairBound<P237958>},     {237934, SingleBound<S237934>},
    {236032, PairBound<P236032>},     {235646, PairBound<P235646>},
    {235440, PairBound<P235440>},     {231386, PairBound<P231386>},
    {231262, SingleBound<S231262>},   {230856, SingleBound<S230856>},
    {230640, SingleBound<S230640>},   {227062, PairBound<P227062>},
    {227056, PairBound<P227056>},     {227050, SingleBound<S227050>},
    {227044, PairBound<P227044>},     {227038, SingleBound<S227038>},
    {18904, PairBound<P18904>},       {18678, SingleBound<S18678>},
    {12228, PairBound<P12228>},
};
// Catches an entry lost or added by accident; change the number together with the table.
static_assert(sizeof kFormulas / sizeof kFormulas[0] == 43);

// The pieces of text between separators: from the start, or from just after a separator, up to
// the next separator or the end. A leading empty piece is kept (the first piece of a term is
// its id); the empty pieces between two adjacent separators and after a final one are dropped.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // Without this, an empty text would yield one empty piece, because the loop keeps an empty piece
  // at position 0.
  if (text.empty()) {
    return pieces;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Splitting "a;;b" gives "a" and "b", while ";a" gives an empty piece and "a".
    if (!piece.empty() || start == 0) {
      pieces.push_back(piece);
    }
    if (end == std::string_view::npos) {
      return pieces;
    }
    start = end + 1;
    // The text ended with a separator, so no further piece follows it.
    if (start == text.size()) {
      return pieces;
    }
  }
}

std::string Trimmed(std::string_view text) {
  cString trimmed(text);
  trimmed.Trim();
  return trimmed.Str();
}

// Expects a piece that is not empty, because parts[0] is read unchecked; the loader filters blank
// terms first. For "245060[lp=2]" the parts are "245060" and "lp=2]", giving id 245060 and
// parameter 2. A term that starts with '[' has an empty first part and so id 0.
cDS2LBMappingItem ParseTerm(const std::string& piece) {
  cDS2LBMappingItem item;
  const std::vector<std::string_view> parts = Split(piece, '[');
  // The id: the leading digits, 0 without any.
  item.id = static_cast<std::int32_t>(std::strtoul(std::string(parts[0]).c_str(), nullptr, 10));
  for (std::size_t p = 1; p < parts.size(); ++p) {
    // The trimmed text needs a named string, because the views in keyValue point into it.
    const std::string part = Trimmed(parts[p]);
    const std::vector<std::string_view> keyValue = Split(part, '=');
    // Covers a part without '=' and one with nothing after it, such as "lp=", as Split drops the
    // final empty piece. The field then keeps its earlier value.
    if (keyValue.size() < 2) {
      continue;
    }
    // A closing ']' has no meaning: a number stops before it, a stored text keeps it.
    const std::string value(keyValue[1]);
    if (keyValue[0] == "lp" || keyValue[0] == "pow") {
      item.parameter = std::strtod(value.c_str(), nullptr);
    } else if (keyValue[0] == "expr") {
      item.expr = value;
    } else if (keyValue[0] == "mapping") {
      item.mapping = value;
    }
  }
  return item;
}

}  // namespace

double GetLowerBoundExponent() { return gExponent.load(std::memory_order_relaxed); }

std::int32_t cDomainSpecificLB::SelectLowerBound(std::int32_t id) {
  (void)id;
  return -1;
}

// The function pointer changes only on a match, so a failed lookup leaves the earlier selection
// working.
std::int32_t cDomainSpecificLBImpl::SelectLowerBound(std::int32_t id) {
  for (const cFormula& formula : kFormulas) {
    if (formula.id == id) {
      mFunction = formula.function;
      return 0;
    }
  }
  return -1;
}

void cDomainSpecificLBImpl::SetLowerBound(std::int32_t id, double exponent) {
  if (SelectLowerBound(id) != 0) {
    // The constant's id is not in the table, so it reaches this branch through the failed lookup.
    // Calling SelectLowerBound directly with it therefore returns -1.
    if (id == kConstantBoundId) {
      mFunction = ConstantLowerBound500;
    } else {
      std::printf("Not recognized lower bound identifier!!!\n");
      std::fflush(stdout);
    }
  }
  // Reached for unknown ids too, so GetId reports the id last requested, which need not be the one
  // behind mFunction.
  mId = id;
  gExponent.store(exponent, std::memory_order_relaxed);
}

double cDomainSpecificLBImpl::ComputeLowerBound(const cPivotBoundArguments& arguments,
                                                double radius) const {
  return mFunction != nullptr ? mFunction(arguments, radius) : 0.0;
}

bool LoadDS2LBMapping(cDS2LBMapping& mapping, const char* path) {
  // Cleared before the file is opened, so a failure does not leave old entries behind. In that
  // case there is no final line either, and a search simply runs off the empty list.
  mapping.clear();
  cTextIOStream file;
  if (!file.Open(path, /*write=*/false)) {
    std::printf("Error while reading DS2LBMapping - could not open file '%s'\n", path);
    std::fflush(stdout);
    return false;
  }
  cString line;
  while (file.ReadLine(line)) {
    line.Trim();
    const std::string_view text = line.View();
    // Comments, and empty lines, which would otherwise read as the final line.
    if (text.empty() || text[0] == '#') {
      continue;
    }
    cDS2LBMappingLine terms;
    // The pieces are views into line, which the next ReadLine overwrites; each is copied into a
    // string before parsing.
    for (const std::string_view piece : Split(text, ';')) {
      const std::string term = Trimmed(piece);
      if (!term.empty()) {
        terms.push_back(ParseTerm(term));
      }
    }
    if (terms.empty()) {
      continue;  // separators and blanks only
    }
    // Added after the empty check, so a stored text line always has a real term in front of its
    // terminator.
    terms.push_back(cDS2LBMappingItem::Terminator());
    mapping.push_back(std::move(terms));
  }
  mapping.push_back({cDS2LBMappingItem::Terminator()});
  file.Close();
  return true;
}

// The result points into mapping and becomes invalid once the mapping is reloaded or changed.
const cDS2LBMappingLine* FindDS2LBMapping(const cDS2LBMapping& mapping, std::int32_t key,
                                          double parameter) {
  for (const cDS2LBMappingLine& line : mapping) {
    if (line.empty() || line.front().IsTerminator()) {
      return nullptr;  // the final line
    }
    const cDS2LBMappingItem& first = line.front();
    // A stored parameter of 0 matches every requested one, and the first hit wins. A line for an
    // id without a parameter therefore hides later lines of the same id that have one, so specific
    // lines belong first.
    if (first.id == key && (first.parameter == 0.0 || first.parameter == parameter)) {
      return &line;
    }
  }
  return nullptr;
}

}  // namespace QEL::Index
