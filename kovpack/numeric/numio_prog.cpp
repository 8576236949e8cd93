// kovpack/numeric/numio_prog.cpp: compiled programs: the named program list, compiling an expression
// into a folded program and running it per pixel, on top of the grammar and the machine.
#include "numio_grammar.h"

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

using namespace numio_detail;

namespace {

// ---- Program list -------------------------------------------------------------------------

// Position of the first program whose name is not greater than Name (descending order).
std::vector<std::unique_ptr<NumProg>>::iterator program_position(std::string_view Name)
{
    // Programs are kept in descending name order. The first name not greater than Name is
    // therefore Name itself or its insertion point. With "c", "b", "a", searching for "bb" stops
    // at "b".
    return std::find_if(numio.programs.begin(), numio.programs.end(),
                        [&](const auto& p) { return !(std::string_view(p->Name) > Name); });
}

} // namespace

// ==== Programs ===========================================================================

NumProg* numprog_new(const char* Name)
{
    if (Name == nullptr) return nullptr;
    NumProg* old = nullptr;
    // An existing program of that name is freed first, so the returned program always starts
    // empty.
    if (numprog_search(Name, &old) == 0) numprog_free(old);
    NumProg* program = nullptr;
    return numprog_insert(Name, &program) == 0 ? program : nullptr;
}

int numprog_insert(const char* Name, NumProg** pprogram)
{
    if (Name == nullptr) return -1;
    try {
        const auto pos = program_position(Name);
        // When the name exists, the present program is returned and nothing is created.
        if (pos != numio.programs.end() && (*pos)->Name == Name) {
            if (pprogram) *pprogram = pos->get();
            return 0;
        }
        auto program = std::make_unique<NumProg>();
        program->Name = Name;
        NumProg* raw = program.get();
        // Inserting before pos keeps the descending order. The list owns the program and the
        // returned pointer is not an owner.
        numio.programs.insert(pos, std::move(program));
        if (pprogram) *pprogram = raw;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int numprog_search(const char* Name, NumProg** pprogram)
{
    if (Name == nullptr) return -1;
    const auto pos = program_position(Name);
    // The name at the position must match exactly; otherwise Name is absent.
    if (pos == numio.programs.end() || (*pos)->Name != Name) return -1;
    if (pprogram) *pprogram = pos->get();
    return 0;
}

NumProg* num_searchprog(const char* name, int* perrval)
{
    NumProg* program = nullptr;
    const int status = numprog_search(name, &program);
    if (perrval) *perrval = status == 0 ? NumSuccess : NumProgramError;
    return status == 0 ? program : nullptr;
}

int numprog_free(NumProg* program)
{
    if (program == nullptr) return 0;
    // The lookup is by pointer identity. A program not in the list gives -1 and is left alone, and
    // erasing destroys the program through its unique_ptr.
    const auto it = std::find_if(numio.programs.begin(), numio.programs.end(),
                                 [&](const auto& p) { return p.get() == program; });
    if (it == numio.programs.end()) return -1;
    numio.programs.erase(it);
    return 0;
}

void num_rmprog(NumProg* program, int* perrval)
{
    const int status = numprog_free(program);
    if (perrval) *perrval = status == 0 ? NumSuccess : NumProgramError;
}

void numprog_remove(const char* Name)
{
    // A null name removes every program.
    if (Name == nullptr) {
        numio.programs.clear();
        return;
    }
    NumProg* program = nullptr;
    if (numprog_search(Name, &program) == 0) numprog_free(program);
}

std::string numprog_newstr(const char* string)
{
    return string ? string : "";
}

// Folds constants. From firstinstruction it executes instructions on the live stack until a
// variable push, or an instruction that would take records pushed before this call. The records
// this call produced go to the compiled list as PUSHVALs, then the stopping instruction is copied
// and its stack effect applied. It returns the next index, or the list size after an error.
std::size_t dpprogram_optimize(NumProg* program, std::size_t firstinstruction, int* perrval)
{
    if (program == nullptr) {
        *perrval = NumProgramError;
        return 0;
    }
    const auto& list = program->InstructionList;
    // d is the stack depth at the start. Records below it came from earlier calls and are already
    // in the compiled list.
    const long d = program->CurrentAccumulator;
    std::size_t i = firstinstruction;
    for (; i < list.size(); ++i) {
        const NumInstr& in = list[i];
        if (in.Command == NumCmd::PUSHADDR) break;
        const bool push = valid_command(in.Command) && cmd_table[in.Command].push;
        // An instruction that would reach below d stops folding. max(Nargs, 1) makes even a
        // non-push with Nargs 0 need one record.
        if (!push && program->CurrentAccumulator - d < std::max(in.Nargs, 1)) break;
        // A failing step, such as a constant division by zero, ends the whole compilation.
        if (dpprogram_step(program, &in, perrval) != 0 || *perrval != NumSuccess)
            return list.size();
    }
    // For PUSHVAL 2, PUSHVAL 3, ADD, PUSHADDR x, MUL, this emits PUSHVAL 5 and copies PUSHADDR x.
    // The next call starts at MUL with d 2, folds nothing and copies MUL.
    for (long k = d; k < program->CurrentAccumulator; ++k) {
        if (numprog_append_instruction(program, 1, NumCmd::PUSHVAL, 0,
                                       program->AccumulatorList[k].Value, nullptr, nullptr)) {
            *perrval = NumMemoryAllocationError;
            return list.size();
        }
    }
    if (i >= list.size()) return i;
    const NumInstr& stop = list[i];
    if (numprog_append_instruction(program, 1, stop.Command, stop.Nargs, stop.Value, stop.Address,
                                   nullptr)) {
        *perrval = NumMemoryAllocationError;
        return list.size();
    }
    if (stop.Command == NumCmd::PUSHADDR) {
        if (stop.Address == nullptr) {
            *perrval = NumNoInstruction;
            return list.size();
        }
        // The variable's current value is pushed so the depth stays right. It is not treated as a
        // constant, because the next call's d lies above it.
        if (numprog_up_accumulator(program, *stop.Address) == nullptr) {
            *perrval = NumNoAccumulator;
            return list.size();
        }
    } else if (!valid_command(stop.Command) || stop.Nargs < cmd_table[stop.Command].nargs) {
        *perrval = NumNoInstruction;
        return list.size();
    } else {
        if (program->CurrentAccumulator < stop.Nargs) {
            *perrval = NumNoAccumulator;
            return list.size();
        }
        // A copied non-push only adjusts the depth without computing. Its record is likewise below
        // the next call's d, so it is never emitted as a constant.
        program->CurrentAccumulator -= stop.Nargs - 1;
    }
    return i + 1;
}

int dpprogram_compile(NumProg* program, int* perrval)
{
    if (program == nullptr) {
        *perrval = NumProgramError;
        return -1;
    }
    *perrval = NumSuccess;
    if (program->InstructionList.empty()) {
        *perrval = NumNoInstruction;
        return -1;
    }
    program->CurrentAccumulator = 0;
    program->CompiledList.clear();
    std::size_t i = 0;
    // Each call returns at least i + 1, or the list size on error, so the loop ends.
    while (i < program->InstructionList.size() && *perrval == NumSuccess)
        i = dpprogram_optimize(program, i, perrval);
    program->CurrentAccumulator = 0;
    if (*perrval != NumSuccess) {
        program->CompiledList.clear();
        return -1;
    }
    // On success the folded list becomes the instruction list and the old instructions are
    // dropped. The cached preparation is reset so the next run rebuilds the run list.
    program->InstructionList.swap(program->CompiledList);
    program->CompiledList.clear();
    program->CheckedDepth = -1;
    return 0;
}

NumProg* num_str2prog_v(const char* name, const char* str, const char** tail, int* perrval,
                        int nvar, std::span<const char* const> names)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    // Leading space is skipped, and tail points there even when parsing never starts.
    const char* s = skip_space(str ? str : "");
    if (tail) *tail = s;
    NumProg* program = numprog_new(name);
    if (program == nullptr) {
        *perrval = NumProgramError;
        return nullptr;
    }
    *perrval = NumSuccess;
    // The first nvar variables are created in order with the initial value 1.0. A missing or
    // invalid name, or a duplicate, stops with NumVariableError.
    for (int k = 0; k < nvar; ++k) {
        const char* key = (static_cast<std::size_t>(k) < names.size()) ? names[k] : nullptr;
        if (numprog_append_variable(program, key, 1.0, nullptr) != 0) {
            *perrval = NumVariableError;
            break;
        }
    }
    if (*perrval == NumSuccess) {
        // condition parses the expression into the program's instructions and moves s to where
        // parsing stopped.
        condition(program, &s, 0, perrval);
        if (tail) *tail = s;
    }
    if (*perrval == NumSuccess) dpprogram_compile(program, perrval);
    // Called on every outcome, so it lists after an error and, per its header, also at debug level
    // 3 and above.
    print_on_error(program, *perrval);
    if (*perrval != NumSuccess) {
        // On failure the program is removed from the named list, so no partial program stays under
        // that name.
        if (numprog_free(program) != 0) *perrval = NumProgramError;
        return nullptr;
    }
    return program;
}

namespace {
void assign_variables(NumProg* program, std::span<const double> values)
{
    auto var = program->VariableList.begin();
    const auto end = program->VariableList.end();
    // Values go to the variables in declaration order. Extra values are ignored, and variables
    // without a value keep their previous one.
    for (std::size_t k = 0; k < values.size() && var != end; ++k, ++var) var->Value = values[k];
}

[[gnu::noinline]] double runprog_general(NumProg* program, int* perrval,
                                         std::span<const double> values)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    if (program == nullptr) {
        *perrval = NumProgramError;
        return 0.0;
    }
    assign_variables(program, values);
    // dpprogram_run prepares the program when needed, which is why this path accepts programs the
    // fast path does not.
    const double v = dpprogram_run(program, perrval);
    print_on_error(program, *perrval);
    return v;
}
// The run list of a prepared program whose variables are set.
[[gnu::noinline]] double runprog_list(NumProg* program, int* perrval)
{
    int err = NumSuccess;
    NumAccu* const sp = run_list(program, err);
    // The depth is stored from where run_list stopped, on error too.
    program->CurrentAccumulator = sp - program->AccumulatorList.data();
    *perrval = err;
    if (err != NumSuccess) [[unlikely]] {
        print_on_error(program, err);
        return 0.0;
    }
    return sp[-1].Value;
}
} // namespace

namespace {
// The run of a prepared program whose variables are set. The common cases return from
// here without a call or a stack frame; everything else continues in runprog_list.
[[gnu::always_inline]] inline double run_prepared(NumProg* program, int* perrval)
{
    // A single run operation can only be a push. The four pushing operations are computed here
    // directly.
    if (program->RunList.size() == 1) {
        // Scalings and offsets (a*_x+b, _x, a constant) fold into one pushing operation.
        const NumRunOp& op = program->RunList.front();
        double v;
        switch (op.Op) {
        case NumCmd::PUSHVAL:
            v = op.A;
            break;
        case NumCmd::PUSHADDR:
            v = *op.Address;
            break;
        case R_VARSCALE:
            v = *op.Address * op.A;
            break;
        case R_VARMUL:
            v = *op.Address * op.A + op.B;
            break;
        default:
            return runprog_list(program, perrval);
        }
        // A prepared program has at least one record: its first instruction must be a push, so the
        // depth reached at least 1.
        program->AccumulatorList.front().Value = v;
        program->CurrentAccumulator = 1;
        *perrval = NumSuccess;
        return v;
    }
    return runprog_list(program, perrval);
}

[[gnu::noinline]] double runprog_general1(NumProg* program, int* perrval, double x)
{
    return runprog_general(program, perrval, std::span<const double>(&x, 1));
}

bool needs_general_run(const NumProg* program, const int* perrval)
{
    // The fast path needs both pointers, a cached preparation and a debug level of 2 or less. At
    // debug level 3 and above, print_on_error must run after every run.
    return program == nullptr || perrval == nullptr || program->CheckedDepth < 0 || numio.debug > 2;
}
} // namespace

double num_runprog_v(NumProg* program, int* perrval, std::span<const double> values)
{
    if (needs_general_run(program, perrval)) [[unlikely]]
        return runprog_general(program, perrval, values);
    assign_variables(program, values);
    return run_prepared(program, perrval);
}

double num_runprog1(NumProg* program, int* perrval, double x)
{
    // A program without variables also goes the general way, since x has nowhere to go.
    if (needs_general_run(program, perrval) || program->VariableList.empty()) [[unlikely]]
        return runprog_general1(program, perrval, x);
    program->VariableList.front().Value = x;
    return run_prepared(program, perrval);
}

int num_chkvar(NumProg* program, int n, int* perrval)
{
    if (program == nullptr) {
        if (perrval) *perrval = NumProgramError;
        return 0;
    }
    int k = 1;
    for (const NumVar& var : program->VariableList)
        if (k++ >= n) {
            if (perrval) *perrval = NumSuccess;
            return var.Used;
        }
    if (perrval) *perrval = NumNoVariable;
    return 0;
}

long num_prog_variables(NumProg* program)
{
    return program ? static_cast<long>(program->VariableList.size()) : 0;
}

long num_prog_accumulators(NumProg* program)
{
    return program ? static_cast<long>(program->AccumulatorList.size()) : 0;
}

long num_prog_instructions(NumProg* program, int mode)
{
    if (program == nullptr) return 0;
    switch (mode) {
    case 0:
        return static_cast<long>(program->InstructionList.size());
    case 1:
        return static_cast<long>(program->CompiledList.size());
    case 2:
        // Mode 2 counts the compiled list when it has instructions, otherwise the instruction
        // list.
        return static_cast<long>(program->CompiledList.empty() ? program->InstructionList.size()
                                                               : program->CompiledList.size());
    default:
        return 0;
    }
}

long num_prog_variable_size(NumProg* program)
{
    return num_prog_variables(program) * static_cast<long>(sizeof(NumVar));
}

long num_prog_accumulator_size(NumProg* program)
{
    return num_prog_accumulators(program) * static_cast<long>(sizeof(NumAccu));
}

long num_prog_instruction_size(NumProg* program, int mode)
{
    if (mode != 0 && mode != 1) return 0;
    return num_prog_instructions(program, mode) * static_cast<long>(sizeof(NumInstr));
}

long num_prog_size(NumProg* program)
{
    if (program == nullptr) return 0;
    // The name's length plus one for its terminator, the program object itself, and each list's
    // element count times its element size.
    return static_cast<long>(program->Name.size() + 1 + sizeof(NumProg)) +
           num_prog_variable_size(program) + num_prog_accumulator_size(program) +
           num_prog_instruction_size(program, 0) + num_prog_instruction_size(program, 1);
}

long num_prog_size_all()
{
    long size = 0;
    for (const auto& p : numio.programs) size += num_prog_size(p.get());
    return size;
}
