// kovpack/numeric/numio_machine.h: what the stack machine offers the layers above: the instruction
// table, the fused run operations and the hot loop, inline so the per-pixel runs make no call.
#pragma once

#include "numio_base.h"

#include <array>
#include <cmath>

namespace numio_detail {

struct CmdInfo {
    const char* name;
    int nargs; // operands taken from the stack; pushes take none
    bool push;
};

constexpr std::array<CmdInfo, NumCmd::Count> cmd_table{{
    {"Invalid", 0, false}, {"PUSHVAL", 0, true}, {"PUSHADDR", 0, true},   {"NEG", 1, false},
    {"MUL", 2, false},     {"NOT", 1, false},    {"EQU", 2, false},       {"NEQ", 2, false},
    {"LE", 2, false},      {"LT", 2, false},     {"GE", 2, false},        {"GT", 2, false},
    {"AND", 2, false},     {"OR", 2, false},     {"IF", 3, false},        {"DIV", 2, false},
    {"REST", 2, false},    {"ADD", 2, false},    {"SUB", 2, false},       {"RAD", 1, false},
    {"DEG", 1, false},     {"PI", 0, true},      {"SIN", 1, false},       {"COS", 1, false},
    {"TAN", 1, false},     {"ASIN", 1, false},   {"ACOS", 1, false},      {"ATAN", 1, false},
    {"ATAN2", 2, false},   {"SINH", 1, false},   {"COSH", 1, false},      {"TANH", 1, false},
    {"FLOOR", 1, false},   {"CEIL", 1, false},   {"FABS", 1, false},      {"EXP", 1, false},
    {"LOG", 1, false},     {"LOG10", 1, false},  {"POW", 2, false},       {"SQRT", 1, false},
    {"ROUND", 1, false},   {"GAMMA", 1, false},  {"FMIN", 2, false},      {"FMAX", 2, false},
    {"DEGC2K", 1, false},  {"K2DEGC", 1, false}, {"DEGF2K", 1, false},    {"K2DEGF", 1, false},
    {"DEGK2K", 1, false},  {"K2DEGK", 1, false}, {"DEGF2DEGC", 1, false}, {"DEGC2DEGF", 1, false},
}};
static_assert(cmd_table.size() == 52);

// Fused operations of the run list; numbers 1..51 are instructions run as they are.
enum RunOp : int {
    R_ADD = 64, // two operands on the stack
    R_SUB,
    R_MUL,
    R_DIV,
    R_ADD_C, // second operand the constant A (for R_DIV_C never 0)
    R_SUB_C,
    R_MUL_C,
    R_DIV_C,
    R_GT_C,
    R_LT_C,
    R_GE_C,
    R_LE_C,
    R_ADD_V, // second operand the variable at Address
    R_SUB_V,
    R_MUL_V,
    R_DIV_V,
    R_VARSCALE,      // pushes x * A, from A*_x or _x*A
    R_VARMUL,        // pushes x * A + B, from A*_x+B; the same roundings as the steps
    R_IF_C,          // condition with the constant A as its third operand
    R_GENERIC = 128, // R_GENERIC + instruction number: an instruction with unusual Nargs
};

// Executes one instruction whose operands are on the stack; sp is one past the top record.
NumAccu* execute(const NumInstr& in, NumAccu* sp, int& err);
// True for the instruction numbers 1..51.
bool valid_command(int Command);

// The hot loop: the run list on the program's stack records, starting empty. Returns the
// record above the top.
[[gnu::always_inline]] inline NumAccu* run_list(NumProg* program, int& err)
{
    NumAccu* sp = program->AccumulatorList.data();
    for (const NumRunOp& op : program->RunList) {
        switch (op.Op) {
        case NumCmd::PUSHVAL:
            sp->Value = op.A;
            ++sp;
            break;
        case NumCmd::PUSHADDR:
            sp->Value = *op.Address;
            ++sp;
            break;
        case R_VARSCALE:
            sp->Value = *op.Address * op.A;
            ++sp;
            break;
        case R_VARMUL:
            sp->Value = *op.Address * op.A + op.B;
            ++sp;
            break;
        case R_ADD:
            --sp;
            sp[-1].Value += sp->Value;
            break;
        case R_SUB:
            --sp;
            sp[-1].Value -= sp->Value;
            break;
        case R_MUL:
            --sp;
            sp[-1].Value *= sp->Value;
            break;
        case R_DIV:
            if (sp[-1].Value == 0.0) {
                err = NumDivByZero;
                sp[-2].Value = 0.0;
                return sp - 1;
            }
            --sp;
            sp[-1].Value /= sp->Value;
            break;
        case R_ADD_C:
            sp[-1].Value += op.A;
            break;
        case R_SUB_C:
            sp[-1].Value -= op.A;
            break;
        case R_MUL_C:
            sp[-1].Value *= op.A;
            break;
        case R_DIV_C:
            sp[-1].Value /= op.A;
            break;
        case R_GT_C:
            sp[-1].Value = (sp[-1].Value > op.A) ? 1.0 : 0.0;
            break;
        case R_LT_C:
            sp[-1].Value = (sp[-1].Value < op.A) ? 1.0 : 0.0;
            break;
        case R_GE_C:
            sp[-1].Value = (sp[-1].Value >= op.A) ? 1.0 : 0.0;
            break;
        case R_LE_C:
            sp[-1].Value = (sp[-1].Value <= op.A) ? 1.0 : 0.0;
            break;
        case R_ADD_V:
            sp[-1].Value += *op.Address;
            break;
        case R_SUB_V:
            sp[-1].Value -= *op.Address;
            break;
        case R_MUL_V:
            sp[-1].Value *= *op.Address;
            break;
        case R_DIV_V:
            if (*op.Address == 0.0) {
                err = NumDivByZero;
                sp[-1].Value = 0.0;
                return sp;
            }
            sp[-1].Value /= *op.Address;
            break;
        case R_IF_C:
            --sp;
            sp[-1].Value = (sp[-1].Value != 0.0) ? sp->Value : op.A;
            break;
        case NumCmd::IF:
            sp -= 2;
            sp[-1].Value = (sp[-1].Value != 0.0) ? sp->Value : sp[1].Value;
            break;
        case NumCmd::NEG:
            sp[-1].Value = -sp[-1].Value;
            break;
        case NumCmd::NOT:
            sp[-1].Value = (sp[-1].Value == 0.0) ? 1.0 : 0.0;
            break;
        case NumCmd::EQU:
            --sp, sp[-1].Value = (sp[-1].Value == sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::NEQ:
            --sp, sp[-1].Value = (sp[-1].Value != sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::LE:
            --sp, sp[-1].Value = (sp[-1].Value <= sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::LT:
            --sp, sp[-1].Value = (sp[-1].Value < sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::GE:
            --sp, sp[-1].Value = (sp[-1].Value >= sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::GT:
            --sp, sp[-1].Value = (sp[-1].Value > sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::FABS:
            sp[-1].Value = std::fabs(sp[-1].Value);
            break;
        case NumCmd::EXP:
            sp[-1].Value = std::exp(sp[-1].Value);
            break;
        // Domain checks: the general way reports the error.
        case NumCmd::LOG:
            if (!(sp[-1].Value > 0.0)) goto general;
            sp[-1].Value = std::log(sp[-1].Value);
            break;
        case NumCmd::LOG10:
            if (!(sp[-1].Value > 0.0)) goto general;
            sp[-1].Value = std::log10(sp[-1].Value);
            break;
        case NumCmd::SQRT:
            if (!(sp[-1].Value >= 0.0)) goto general;
            sp[-1].Value = std::sqrt(sp[-1].Value);
            break;
        default:
        general:
            const int command = op.Op >= R_GENERIC ? op.Op - R_GENERIC : op.Op;
            sp = execute(NumInstr{command, op.Nargs, op.A, op.Address}, sp, err);
            if (err != NumSuccess) return sp;
            break;
        }
    }
    return sp;
}

} // namespace numio_detail
