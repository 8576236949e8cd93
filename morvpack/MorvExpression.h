// Expression front ends of the framework: a typed or stored number text is
// evaluated by the expression library and its error value becomes a status.
// Blanks may be used freely in the texts and a "#" starts a comment; a text
// may go on after a "," (option words carry several values), any other
// trailing text is an error.
//
// Start reading at longexpr, doubleexpr and floatexpr (MorvExpression.cpp).
// Of the framework it calls only the text utilities of the dialogue module
// (MorvInput_text.cpp), which sit below it.
#pragma once

#include <string_view>

// Status for an error value of the expression library; Failed for values it
// does not define.
int errval2status(int errval);

// Integer value of the expression s; 0 unless the status is Success.
long longexpr(std::string_view s, int* pstatus);

// Floating-point value of the expression s; 0 unless the status is Success.
double doubleexpr(std::string_view s, int* pstatus);

// doubleexpr converted to float: the double result is rounded once, at the end.
float floatexpr(std::string_view s, int* pstatus);

// Module name, version and date.
const char* MorvExpressionVersion();
