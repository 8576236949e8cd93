// kovpack/numeric/numio.h: numeric expressions. Every number a user types or a header holds is read
// here (num_str2double, num_str2long), per-pixel expressions are compiled into named stack
// programs (num_str2prog, num_runprog), and numbers are written back as texts that read again
// (num_double2str). All texts are NUL-terminated; an absent text (nullptr) counts as empty.
// Start reading at numio_eval.cpp (evaluation) and numio_prog.cpp (compiled programs). The
// sources stack in layers, each calling only those below it: numio_base (state, text helpers),
// numio_constants (constants and units), numio_machine (the stack machine), numio_listing,
// numio_grammar (shared by evaluation and compilation), numio_eval and numio_prog, and
// numio_format on top; each layer's private header includes the one below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <list>
#include <span>
#include <string>
#include <vector>

// Error values of every numio operation (0 = success).
enum NumErrval : int {
    NumSuccess = 0,
    NumMemoryAllocationError = 1,
    NumScanError = 2,
    NumCommaExpected = 3,
    NumBadParenthesis = 4,
    NumNoFloatNumber = 5,
    NumNoFloatFunction = 6,
    NumDomainError = 7,
    NumNoIntegerNumber = 8,
    NumIntegerOverflow = 9,
    NumDivByZero = 10,
    NumWriteError = 11,
    NumNoVariable = 12,
    NumVariableError = 13,
    NumProgramError = 14,
    NumNoInstruction = 15,
    NumNoAccumulator = 16,
};

// Work buffer length of the formatting functions; double2s needs a buffer of this size.
inline constexpr std::size_t NumBUFLEN = 128;

// Instruction numbers of the stack machine. Scoped in a namespace so that the short listing
// names (ADD, LOG, IF, ...) do not leak into every file that includes this header.
namespace NumCmd {
enum Command : int {
    Invalid = 0,
    PUSHVAL = 1,
    PUSHADDR = 2,
    NEG = 3,
    MUL = 4,
    NOT = 5,
    EQU = 6,
    NEQ = 7,
    LE = 8,
    LT = 9,
    GE = 10,
    GT = 11,
    AND = 12,
    OR = 13,
    IF = 14,
    DIV = 15,
    REST = 16,
    ADD = 17,
    SUB = 18,
    RAD = 19,
    DEG = 20,
    PI = 21,
    SIN = 22,
    COS = 23,
    TAN = 24,
    ASIN = 25,
    ACOS = 26,
    ATAN = 27,
    ATAN2 = 28,
    SINH = 29,
    COSH = 30,
    TANH = 31,
    FLOOR = 32,
    CEIL = 33,
    FABS = 34,
    EXP = 35,
    LOG = 36,
    LOG10 = 37,
    POW = 38,
    SQRT = 39,
    ROUND = 40,
    GAMMA = 41,
    FMIN = 42,
    FMAX = 43,
    DEGC2K = 44,
    K2DEGC = 45,
    DEGF2K = 46,
    K2DEGF = 47,
    DEGK2K = 48,
    K2DEGK = 49,
    DEGF2DEGC = 50,
    DEGC2DEGF = 51,
};
inline constexpr int Count = 52;
} // namespace NumCmd

// A named program variable; instructions hold the address of Value, so variables live in a
// std::list whose elements never move.
struct NumVar {
    std::string Key;
    double Value = 1.0;
    int Used = 0; // how often the parser referenced it
};

// One record of the value stack; Number counts from 1 at the bottom.
struct NumAccu {
    long Number = 0;
    double Value = 0.0;
};

// One instruction: Value is the constant of PUSHVAL, Address the variable of PUSHADDR.
struct NumInstr {
    int Command = NumCmd::Invalid;
    int Nargs = 0;
    double Value = 0.0;
    double* Address = nullptr;
};

// Run form of the instruction list, derived from it before the first run: neighbouring
// instructions are fused (2*_x+1 becomes one operation) so that a pixel costs fewer
// dispatches. Internal to numio; listings always show the instruction list.
struct NumRunOp {
    int Op = 0; // an instruction number, or one of the fused operations
    int Nargs = 0;
    double A = 0.0;
    double B = 0.0;
    double* Address = nullptr;
};

// A named program. The accumulator records only grow and are reused by later runs, so a run
// allocates nothing after the first one.
struct NumProg {
    std::string Name;
    std::list<NumVar> VariableList;
    std::vector<NumAccu> AccumulatorList;
    long CurrentAccumulator = 0; // Number of the top record, 0 = empty stack
    std::vector<NumInstr> InstructionList;
    std::vector<NumInstr> CompiledList; // work list of the compiler, empty otherwise
    long CheckedDepth = -1;             // stack depth a run needs; -1 = not yet checked
    std::vector<NumRunOp> RunList;      // valid while CheckedDepth >= 0
};

// ---- Evaluation -------------------------------------------------------------------------

// Value of the floating-point expression at the start of str (leading white space skipped);
// *tail gets the first character not consumed, *perrval the error value; 0 on error.
double num_str2double(const char* str, const char** tail, int* perrval);
// The same for an integer expression (64-bit).
long num_str2long(const char* str, const char** tail, int* perrval);
// Text of an error value, cut to buflen-1 characters; nullptr for an empty buffer.
char* num_errval2str(std::span<char> buffer, int errval);
// Case-insensitive comparison of at most n characters: 0 equal, else the sign of the first
// difference of the lower-case forms.
int num_strncasecmp(const char* s1, const char* s2, std::size_t n);
// Sets the diagnostic level (0 by default); above 2 every evaluation prints its program.
void numio_debug(int debug);
// The module's version line.
const char* numio_version();

// ---- Formatting -------------------------------------------------------------------------

// value in the given unit (nullptr or "" = none) with ndigits significant digits, e.g.
// "1.5_mm", or "2_(mm+1)" for a unit that is not a plain product. The text always fits whole
// or is not written: NumWriteError. Returns buffer, or nullptr on error.
char* num_double2str(std::span<char> buffer, double value, const char* unit, int ndigits,
                     int* perrval);
// Plain "%.Nlg" text of value (N = |ndigits| up to 80, 0 = "%lg"); buffer.size() must be at
// least NumBUFLEN. Returns buffer, or nullptr if nothing was written.
char* double2s(std::span<char> buffer, double value, int ndigits);
// "%ld" of value; NumWriteError (nullptr) if it does not fit whole.
char* num_long2str(std::span<char> buffer, long value, int* perrval);
// "0x%lx" of value; NumWriteError (nullptr) if it does not fit whole.
char* num_long2hex(std::span<char> buffer, long value, int* perrval);
// Hexadecimal integer part of value, at least |ndigits| digits (for positive values only when
// ndigits > 0); negative values in complement form whose leading digit carries the sign as in
// two's complement (-1 -> 0xf, -16 -> 0xf0). A text that does not fit whole, or a value that
// is not finite, is refused: NumWriteError (nullptr).
char* num_double2hex(std::span<char> buffer, double value, int ndigits, int* perrval);

// ---- Constants and units ----------------------------------------------------------------

// A constant or unit; Quantity and Unit are only kept when the debug level was above 0.
struct DPConstant {
    std::string Key;
    double Value = 0.0;
    std::string Quantity;
    std::string Unit;
};

// Builds the table of 595 keys (called on the first lookup); 0, or -1 if an insertion failed.
int dpconstant_init();
// Inserts or replaces one key; *pdpconstant (if given) points at the record. 0 or -1.
int dpconstant_insert(const char* Quantity, const char* Unit, const char* Key, double Value,
                      const DPConstant** pdpconstant);
// Baseunit with all 20 decimal prefixes (Y .. y), values Basevalue * factor.
int dpconstant_insert_unit(const char* Quantity, const char* Unit, const char* Baseunit,
                           double Basevalue);
// Squared Baseunit: keys with "2" appended, 19 prefixes (no z).
int dpconstant_insert_unit2(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue);
// Cubed Baseunit: keys with "3" appended, all 20 prefixes.
int dpconstant_insert_unit3(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue);
// mode 0: exact Key; otherwise the longest key that is a prefix of Key. 0 found, -1 not.
int dpconstant_search(const char* Key, const DPConstant** pdpconstant, int mode);
// Number of keys in the table (0 before it is built).
long dpconstant_count();
// Releases the whole table; the next lookup builds it again.
void dpconstant_free();
// Prints every entry if level > 0.
void dpconstant_print(FILE* out, int level, int verbose);

// ---- Parser entries (used by the grammar; *ps is advanced over what was read) -------------

// A constant or unit name at *ps: appends PUSHVAL; NumNoFloatNumber if no key matches.
void dpconstant(NumProg* program, const char** ps, int* perrval);
// A function call at *ps (name immediately followed by "("); arguments one level deeper.
void dpfunction(NumProg* program, const char** ps, int level, int* perrval);
// A variable "_name" at *ps (the "_" included): appends PUSHADDR and counts the use.
void dpvariable(NumProg* program, const char** ps, int* perrval);

// ---- Programs -----------------------------------------------------------------------------

// Name of an instruction number, "Invalid" outside 0..51.
const char* numprog_cmd2str(int Command);
// 0 if Key is a valid variable name (empty, or a letter followed by letters and digits).
int numprog_checkvar(const char* Key);
// A new empty program; an existing program of that name is released first. nullptr on failure.
NumProg* numprog_new(const char* Name);
// Inserts a program of that name (or finds the existing one); 0 or -1.
int numprog_insert(const char* Name, NumProg** pprogram);
// Finds a program by name; 0 or -1.
int numprog_search(const char* Name, NumProg** pprogram);
// The named program or nullptr with NumProgramError.
NumProg* num_searchprog(const char* name, int* perrval);
// Unlinks and releases a program: 0 (also for nullptr), -1 if it is not in the list.
int numprog_free(NumProg* program);
// numprog_free with NumProgramError on failure.
void num_rmprog(NumProg* program, int* perrval);
// Releases the named program, or every program when Name is nullptr.
void numprog_remove(const char* Name);
// A copy of a text (nullptr gives an empty text).
std::string numprog_newstr(const char* string);

// Appends to the instruction list (mode 0) or the work list (mode 1); a nullptr program is
// accepted and ignored. *pinstruction (if given) points at the new record until the list
// changes. 0 or -1.
int numprog_append_instruction(NumProg* program, int mode, int Command, int Nargs, double Value,
                               double* Address, NumInstr** pinstruction);
// Appends a variable; -1 for an invalid or duplicate name.
int numprog_append_variable(NumProg* program, const char* Key, double InitValue,
                            NumVar** pvariable);
// mode 0: exact name; otherwise the first variable (in definition order) whose name is a
// prefix of Key. 0 found, -1 not.
int numprog_search_variable(NumProg* program, const char* Key, NumVar** pvariable, int mode);

// Pushes Value, reusing the next record or appending one; the new top, nullptr without memory.
NumAccu* numprog_up_accumulator(NumProg* program, double Value);
// Pops; the new top, nullptr when the stack becomes or was empty.
NumAccu* numprog_down_accumulator(NumProg* program);
// Executes one instruction on the program's stack: 0 (semantic errors only in *perrval), -1 on
// a machinery failure.
int dpprogram_step(NumProg* program, const NumInstr* instruction, int* perrval);
// Runs the instruction list on an empty stack; the top of the stack, 0 on error.
double dpprogram_run(NumProg* program, int* perrval);
// One constant-folding step from instruction index firstinstruction; returns the index where
// the next step starts (the list size when consumed).
std::size_t dpprogram_optimize(NumProg* program, std::size_t firstinstruction, int* perrval);
// Folds every constant part, so only variable-dependent instructions remain; constant errors
// (log(-1), 1/0) surface here, at creation.
int dpprogram_compile(NumProg* program, int* perrval);

// Creates and compiles program `name` from str with nvar variables named by `names`
// (initial value 1.0); nullptr on error.
NumProg* num_str2prog_v(const char* name, const char* str, const char** tail, int* perrval,
                        int nvar, std::span<const char* const> names);
template <class... Names>
NumProg* num_str2prog(const char* name, const char* str, const char** tail, int* perrval, int nvar,
                      Names... names)
{
    const std::array<const char*, sizeof...(Names)> list{static_cast<const char*>(names)...};
    return num_str2prog_v(name, str, tail, perrval, nvar, list);
}
// Assigns values to the variables in their order and runs the program; 0 on error.
double num_runprog_v(NumProg* program, int* perrval, std::span<const double> values);
// The same for one value, passed without an array: the per-pixel case.
double num_runprog1(NumProg* program, int* perrval, double x);
template <class... Values> double num_runprog(NumProg* program, int* perrval, Values... values)
{
    if constexpr (sizeof...(Values) == 1) {
        return num_runprog1(program, perrval, static_cast<double>(values)...);
    } else {
        const std::array<double, sizeof...(Values)> list{static_cast<double>(values)...};
        return num_runprog_v(program, perrval, list);
    }
}
// Used count of variable n (1-based; n <= 1 means the first).
int num_chkvar(NumProg* program, int n, int* perrval);

// Counts and memory sizes in bytes; instruction mode 0 instruction list, 1 work list, 2 the
// work list if not empty, else the instruction list.
long num_prog_variables(NumProg* program);
long num_prog_accumulators(NumProg* program);
long num_prog_instructions(NumProg* program, int mode);
long num_prog_variable_size(NumProg* program);
long num_prog_accumulator_size(NumProg* program);
long num_prog_instruction_size(NumProg* program, int mode);
long num_prog_size(NumProg* program);
long num_prog_size_all();

// One instruction as listed ("%10s  %10g", "%10s *%10p", "%10s  %10s (%d args)"); an empty
// text if the buffer holds fewer than 50 characters.
char* numprog_ins2str(std::span<char> buffer, const NumInstr* ins);
void num_prog_print_instruction_list(FILE* out, NumProg* program, int level, int verbose);
void num_prog_print_accumulator_list(FILE* out, NumProg* program, int level, int verbose);
void num_prog_print_variable_list(FILE* out, NumProg* program, int level, int verbose);
// Prints program (or all programs when nullptr) if level > 0.
void num_prog_print_list(FILE* out, NumProg* program, int level, int verbose);
