// kovpack/numeric/numio_listing.cpp: listings of programs, their instructions, variables and stack;
// above the machine, whose instruction names they print, and below everything that reports.
#include "numio_listing.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

using namespace numio_detail;

// ==== Listings ===========================================================================

char* numprog_ins2str(std::span<char> buffer, const NumInstr* ins)
{
    // Null for an unusable buffer; otherwise the buffer is returned, empty when nothing can be
    // written.
    if (buffer.empty() || buffer.data() == nullptr) return nullptr;
    buffer[0] = '\0';
    // Buffers below 50 characters and a null instruction give an empty text rather than a cut
    // line.
    if (buffer.size() < 50 || ins == nullptr) return buffer.data();
    const char* name = numprog_cmd2str(ins->Command);
    // PUSHVAL lines show the pushed value, PUSHADDR lines the variable's address, all others their
    // argument count.
    if (ins->Command == NumCmd::PUSHVAL)
        std::snprintf(buffer.data(), buffer.size(), "%10s  %10g", name, ins->Value);
    else if (ins->Command == NumCmd::PUSHADDR)
        std::snprintf(buffer.data(), buffer.size(), "%10s *%10p", name,
                      static_cast<void*>(ins->Address));
    else
        std::snprintf(buffer.data(), buffer.size(), "%10s  %10s (%d args)", name, "", ins->Nargs);
    return buffer.data();
}

void num_prog_print_instruction_list(FILE* out, NumProg* program, int level, int verbose)
{
    // Nothing is printed without a stream or program, or at a level of 0 or less.
    if (out == nullptr || program == nullptr || level <= 0) return;
    std::array<char, NumBUFLEN> line{};
    // The short form prints one line per instruction under a header; the verbose form prints a
    // block per instruction with its neighbours' commands.
    if (!verbose) {
        std::fprintf(out, "  %s\n", "InstructionList");
        for (const NumInstr& in : program->InstructionList)
            std::fprintf(out, "  %s\n", numprog_ins2str(line, &in));
        return;
    }
    const auto& list = program->InstructionList;
    for (std::size_t i = 0; i < list.size(); ++i) {
        print_separator(out);
        std::fprintf(out, "   Command           = %s\n", numprog_cmd2str(list[i].Command));
        std::fprintf(out, "   Nargs             = %d\n", list[i].Nargs);
        std::fprintf(out, "   Value             = %lg\n", list[i].Value);
        std::fprintf(out, "   Address           = %p\n", static_cast<void*>(list[i].Address));
        std::fprintf(out, "   Previous Command  = %s\n",
                     i > 0 ? numprog_cmd2str(list[i - 1].Command) : "(no previous instruction)");
        std::fprintf(out, "   Next Command      = %s\n",
                     i + 1 < list.size() ? numprog_cmd2str(list[i + 1].Command)
                                         : "(no next instruction)");
    }
}

void num_prog_print_accumulator_list(FILE* out, NumProg* program, int level, int verbose)
{
    if (out == nullptr || program == nullptr || level <= 0) return;
    // Each accumulator with its number and value; the current accumulator number appears only in
    // the verbose form.
    for (const NumAccu& a : program->AccumulatorList) {
        if (verbose) {
            print_separator(out);
            std::fprintf(out, "   Accumulator       = #%ld\n", a.Number);
            std::fprintf(out, "   Value             = %lg\n", a.Value);
            continue;
        }
        std::fprintf(out, "  Accumulator #%ld =", a.Number);
        std::fprintf(out, " %lg\n", a.Value);
    }
    if (verbose) std::fprintf(out, "   CurrentAccumulator = %ld\n", program->CurrentAccumulator);
}

void num_prog_print_variable_list(FILE* out, NumProg* program, int level, int verbose)
{
    if (out == nullptr || program == nullptr || level <= 0) return;
    const auto& list = program->VariableList;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!verbose) {
            // The address printed is that of the Value field, the one PUSHADDR instructions carry,
            // so instruction lines can be matched to their variables.
            std::fprintf(out, "  '%s' = %lg = *%p\n", it->Key.c_str(), it->Value,
                         static_cast<const void*>(&it->Value));
            continue;
        }
        print_separator(out);
        std::fprintf(out, "   Variable          = %s\n", it->Key.c_str());
        std::fprintf(out, "   Value             = %lg\n", it->Value);
        std::fprintf(out, "   Used              = %d\n", it->Used);
        // Neighbours come from the list order, with placeholders at either end.
        std::fprintf(out, "   Previous Variable = %s\n",
                     it == list.begin() ? "(no previous variable)" : std::prev(it)->Key.c_str());
        const auto next = std::next(it);
        std::fprintf(out, "   Next Variable     = %s\n",
                     next == list.end() ? "(no next variable)" : next->Key.c_str());
    }
}

namespace {
// Previous and next are looked up in numio.programs; a program kept out of that list, such as
// those of num_str2double and eval_lvfactor, shows none for both.
void print_program(FILE* out, NumProg* program, int level, int verbose)
{
    if (!verbose) {
        std::fprintf(out, " Program             = '%s'\n", program->Name.c_str());
    } else {
        print_separator(out);
        std::fprintf(out, "   Name              = %s\n", program->Name.c_str());
        const auto pos = std::find_if(numio.programs.begin(), numio.programs.end(),
                                      [&](const auto& p) { return p.get() == program; });
        const bool listed = pos != numio.programs.end();
        std::fprintf(out, "   Previous Program  = %s\n",
                     listed && pos != numio.programs.begin() ? (*std::prev(pos))->Name.c_str()
                                                             : "(no previous program)");
        std::fprintf(out, "   Next Program      = %s\n",
                     listed && std::next(pos) != numio.programs.end()
                         ? (*std::next(pos))->Name.c_str()
                         : "(no next program)");
    }
    num_prog_print_variable_list(out, program, level, verbose);
    num_prog_print_instruction_list(out, program, level, verbose);
    num_prog_print_accumulator_list(out, program, level, verbose);
    if (verbose) print_separator(out);
}
} // namespace

// A null program lists every program in numio.programs instead of one.
void num_prog_print_list(FILE* out, NumProg* program, int level, int verbose)
{
    if (out == nullptr || level <= 0) return;
    if (program != nullptr) {
        print_program(out, program, level, verbose);
        return;
    }
    for (const auto& p : numio.programs) print_program(out, p.get(), level, verbose);
}

namespace numio_detail {
void print_on_error(NumProg* program, int errval)
{
    // Errors above NumVariableError always go to stderr; lower values, success included, are
    // printed to stdout only when debug is above 2.
    if (errval > NumVariableError)
        num_prog_print_list(stderr, program, 1, 0);
    else if (numio.debug > 2)
        num_prog_print_list(stdout, program, 1, 0);
}
} // namespace numio_detail
