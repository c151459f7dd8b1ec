#include "NameOrder.h"

namespace {

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

unsigned char Folded(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// <0, 0, >0 as a stands to b, by the letters folded and the numbers' values.
int CompareNatural(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (IsDigit(ca) && IsDigit(cb)) {
            const size_t runA = i;
            const size_t runB = j;
            while (i < a.size() && IsDigit(static_cast<unsigned char>(a[i])))
                ++i;
            while (j < b.size() && IsDigit(static_cast<unsigned char>(b[j])))
                ++j;
            // Compared as text without their leading zeros, numbers of any
            // length compare by value and never overflow.
            size_t startA = runA;
            size_t startB = runB;
            while (startA + 1 < i && a[startA] == '0')
                ++startA;
            while (startB + 1 < j && b[startB] == '0')
                ++startB;
            const std::string_view valueA = a.substr(startA, i - startA);
            const std::string_view valueB = b.substr(startB, j - startB);
            if (valueA.size() != valueB.size())
                return valueA.size() < valueB.size() ? -1 : 1;
            if (const int order = valueA.compare(valueB); order != 0)
                return order;
            if (i - runA != j - runB)
                return i - runA < j - runB ? -1 : 1;
            continue;
        }
        const unsigned char fa = Folded(ca);
        const unsigned char fb = Folded(cb);
        if (fa != fb)
            return fa < fb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

} // namespace

bool NaturalNameLess(std::string_view a, std::string_view b)
{
    const int order = CompareNatural(a, b);
    if (order != 0)
        return order < 0;
    // std::string_view compares as unsigned bytes (char_traits<char>::lt).
    return a < b;
}
