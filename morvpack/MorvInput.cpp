// The dialogue: the argument readers and line input that take a command-line
// word or ask for an answer; built on the text utilities and the scanners.
#include "MorvInput.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvExpression.h"
#include "MorvInput_private.h"
#include "kovio.h"
#include "reference.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace MorvInput_detail;

namespace {

constexpr const char* ModuleName = "MorvOption"; // the readers report as part of option handling

// ---- Command-line record of the header history -------------------------------
// The readers record every value under MorvHistoryKey, so that output headers
// carry the command line that made them.

void history_skip()
{
    kov_history_skip(MorvHistoryKey);
}

void history_take()
{
    kov_history_take(MorvHistoryKey);
}

void history_argv(const std::string& argument)
{
    kov_history_argv(MorvHistoryKey, argument.c_str());
}

// ---- Dialogue -------------------------------------------------------------------

// Prints the prompt and reads one line of at most BufLen - 1 characters; the
// rest of a longer line stays in the stream.
std::string read_answer(std::FILE* Fptr, int Flag, const char* Prompt, const std::string& DefText)
{
    std::printf("%s ", Prompt ? Prompt : "");
    if (Flag) std::printf("[%-s] ", DefText.c_str());
    std::printf(": ");
    std::fflush(stdout);
    std::array<char, BufLen> buffer{};
    if (Fptr == nullptr || std::fgets(buffer.data(), BufLen, Fptr) == nullptr) buffer[0] = '\0';
    return std::string(buffer.data());
}

enum class Answer { Given, UseDefault };

// The part of the dialogue all line inputs share. On Success *kind tells
// whether the edited answer or the default is to be taken.
int get_answer(std::FILE* Fptr, int Flag, const char* Prompt, const std::string& DefText,
               bool NullWord, std::string& answer, Answer* kind)
{
    answer = read_answer(Fptr, Flag, Prompt, DefText);
    if (AbortCheck(answer)) return Abort;
    if (SkipCheck(answer)) return SkipInput;
    if (NullWord && NullCheck(answer)) {
        answer.clear();
        *kind = Answer::Given;
        return Success;
    }
    EditLine(EditAnswer, answer);
    if (DefaultCheck(answer)) {
        if (!Flag) return NoDefault;
        *kind = Answer::UseDefault;
        return Success;
    }
    *kind = Answer::Given;
    return Success;
}

int get_text(std::FILE* Fptr, std::string& Value, int Flag, const char* Prompt, const char* DefVal,
             long len)
{
    const std::string def = DefVal ? DefVal : "";
    std::string answer;
    Answer kind = Answer::Given;
    const int status = get_answer(Fptr, Flag, Prompt, def, true, answer, &kind);
    if (status != Success) return status;
    if (kind == Answer::UseDefault) {
        if (SkipCheck(def)) return SkipInput;
        copy_cut(def, Value, len);
    } else {
        copy_cut(answer, Value, len);
    }
    return Success;
}

// Numbers: the default is shown with the caller's format, the answer is an
// expression evaluated by eval.
template <class T, class Eval>
int get_number(std::FILE* Fptr, T* Value, int Flag, const char* Prompt, T DefVal,
               const char* format, Eval eval)
{
    std::array<char, 64> shown{};
    std::snprintf(shown.data(), shown.size(), format, DefVal);
    std::string answer;
    Answer kind = Answer::Given;
    int status = get_answer(Fptr, Flag, Prompt, shown.data(), false, answer, &kind);
    if (status != Success) return status;
    if (kind == Answer::UseDefault) {
        *Value = DefVal;
        return Success;
    }
    const T v = static_cast<T>(eval(answer, &status));
    if (status == Success) *Value = v;
    return status;
}

// ---- Argument readers -----------------------------------------------------------

[[noreturn]] void input_error_exit(const char* routine, const char* what)
{
    std::printf("ERROR: %s: %s\n", routine, what);
    std::fflush(stdout);
    std::exit(-1);
}

// Step 1 of every reader: name it for the error report, consume a position.
void begin_reader(CommandBlock* pcb, const char* name, int* pstatus)
{
    if (pcb == nullptr || pcb->parg_no == nullptr) input_error_exit(name, "no argument index");
    SetMorvError(ModuleName, name, nullptr);
    *pstatus = Success;
    ++*pcb->parg_no;
    if (pcb->TestBit) show_arg_no(name, pcb);
}

// Steps 3 and 4: the command-line word, then the prompt. word(w) stores a
// word and returns its status; ask() prompts with the current value and
// returns Success (stored), SkipInput or a failure. Returns whether the value
// is to be marked; *pstatus holds a failure.
template <class Word, class Ask>
bool take_word_and_answer(CommandBlock* pcb, Word word, Ask ask, int* pstatus)
{
    bool marked = false;
    const int n = *pcb->parg_no;
    if (n < pcb->argc) {
        const char* w = (pcb->argv && pcb->argv[n]) ? pcb->argv[n] : "";
        if (SkipCheck(w)) {
            marked = false;
        } else if (std::strcmp(w, WildCard) == 0) {
            marked = true;
        } else {
            const int status = word(w);
            if (status != Success) {
                SetMorvErrorMessage(w);
                *pstatus = status;
                return false;
            }
            marked = true;
        }
    } else {
        history_skip();
        marked = true;
    }
    if (pcb->Prompt.V) {
        const int status = ask();
        if (status == SkipInput) {
            marked = false;
        } else if (status != Success) {
            *pstatus = status;
            return false;
        } else {
            marked = true;
        }
        history_take();
    }
    return marked;
}

void print_skipped()
{
    std::printf("... skipped\n");
}

// Steps 6 and 7: the diagnostic value line and the history record; shown is
// the value as text ("%g", "%ld" or the text itself).
void finish_reader(CommandBlock* pcb, int I, const std::string& shown)
{
    if (pcb->TestBit && I) std::printf("%s %s\n", "Value =", shown.c_str());
    history_argv(I ? shown : std::string(SkipToken));
}

std::string long_text(long v)
{
    std::array<char, 32> b{};
    std::snprintf(b.data(), b.size(), "%ld", v);
    return b.data();
}

std::string float_text(float v)
{
    std::array<char, 64> b{};
    std::snprintf(b.data(), b.size(), "%g", static_cast<double>(v));
    return b.data();
}

// Steps 1 to 7 of the readers that mark a value by the common rules (all
// but the expression texts): step 2 assigns the default, word and ask store
// a word and an answer, text gives the value as recorded (and may settle it).
template <class Rec, class Default, class Word, class Ask, class Text>
void read_value(CommandBlock* pcb, const char* name, Rec* value, Default assign_default, Word word,
                Ask ask, Text text, int* pstatus)
{
    begin_reader(pcb, name, pstatus);
    if (!value->I) assign_default();
    const bool marked = take_word_and_answer(pcb, word, ask, pstatus);
    if (*pstatus != Success) return;
    if (marked)
        value->I = 1;
    else
        print_skipped();
    finish_reader(pcb, value->I, text());
}

// argv_line and argv_filename.
void read_line(CommandBlock* pcb, const char* name, const char* promptline, IO_line* value,
               const char* defval, int* pstatus)
{
    read_value(
        pcb, name, value, [&] { IO_cut(value->V, defval ? defval : ""); },
        [&](const char* w) {
            IO_cut(value->V, w);
            return int(Success);
        },
        [&] {
            const std::string current = value->V;
            return GetLine(pcb->infile, value->V, 1, promptline, current.c_str());
        },
        [&] { return value->V; }, pstatus);
}

// argv_flexp and argv_lvexp: an empty result leaves the record as it was.
template <class Rec>
void read_expression_text(CommandBlock* pcb, const char* name, const char* promptline, Rec* value,
                          const char* defval, int* pstatus)
{
    begin_reader(pcb, name, pstatus);
    const Rec saved = *value;
    if (!value->I) IO_cut(value->V, defval ? defval : "");
    const bool marked = take_word_and_answer(
        pcb,
        [&](const char* w) {
            IO_cut(value->V, w);
            return int(Success);
        },
        [&] {
            const std::string current = value->V;
            const int status = GetLine(pcb->infile, value->V, current.empty() ? 0 : 1, promptline,
                                       current.c_str());
            return status == NoDefault ? int(SkipInput) : status;
        },
        pstatus);
    if (*pstatus != Success) return;
    if (value->V.empty()) {
        *value = saved;
        print_skipped();
    } else if (marked) {
        value->I = 1;
    } else {
        print_skipped();
    }
    finish_reader(pcb, value->I, value->V);
}

// A word evaluated as integer expression into V.
auto long_word(IO_long* value)
{
    return [value](const char* w) {
        int status = Success;
        const long v = longexpr(w, &status);
        if (status == Success) value->V = v;
        return status;
    };
}

// argv_float, argv_dist and argv_coord: to_stored converts a typed number into
// the stored one, to_shown the stored value into the default shown. usable
// false (a pixel size 0, which would make every value inf or nan) fails with
// DivByZero.
template <class ToStored, class ToShown>
void read_float(CommandBlock* pcb, const char* name, const char* promptline, IO_float* value,
                float defval, ToStored to_stored, ToShown to_shown, const char* usys_name,
                bool usable, int* pstatus)
{
    if (!usable) {
        begin_reader(pcb, name, pstatus);
        SetMorvErrorMessage("pixel size 0");
        *pstatus = DivByZero;
        return;
    }
    read_value(
        pcb, name, value, [&] { value->V = defval; },
        [&](const char* w) {
            int status = Success;
            const float v = floatexpr(w, &status);
            if (status == Success) value->V = to_stored(v);
            return status;
        },
        [&] {
            if (usys_name) std::printf("%s %s\n", "Input reference system is", usys_name);
            float typed = 0.0f;
            const int status = GetReal(pcb->infile, &typed, 1, promptline, to_shown(value->V));
            if (status == Success) value->V = to_stored(typed);
            return status;
        },
        [&] { return float_text(value->V); }, pstatus);
}

} // namespace

const char* MorvInputVersion()
{
    return "MorvInput : V1.00 2026-12-16";
}

// ---- Line input -------------------------------------------------------------------

int GetLine(std::FILE* Fptr, std::string& Value, int Flag, const char* Prompt, const char* DefVal)
{
    return get_text(Fptr, Value, Flag, Prompt, DefVal, IO_len);
}

int GetString(std::FILE* Fptr, std::string& Value, int Flag, const char* Prompt, const char* DefVal)
{
    return get_text(Fptr, Value, Flag, Prompt, DefVal, BufLen);
}

int GetDouble(std::FILE* Fptr, double* Value, int Flag, const char* Prompt, double DefVal)
{
    return get_number(Fptr, Value, Flag, Prompt, DefVal, "%-g", doubleexpr);
}

int GetReal(std::FILE* Fptr, float* Value, int Flag, const char* Prompt, float DefVal)
{
    double v = DefVal;
    const int status = get_number(Fptr, &v, Flag, Prompt, v, "%-g", doubleexpr);
    if (status == Success) *Value = static_cast<float>(v);
    return status;
}

int GetLong(std::FILE* Fptr, long* Value, int Flag, const char* Prompt, long DefVal)
{
    return get_number(Fptr, Value, Flag, Prompt, DefVal, "%-ld", longexpr);
}

int GetInteger(std::FILE* Fptr, int* Value, int Flag, const char* Prompt, int DefVal)
{
    return get_number(Fptr, Value, Flag, Prompt, DefVal, "%-d", longexpr);
}

// ---- Argument readers -------------------------------------------------------------

void argv_line(CommandBlock* pcb, const char* promptline, IO_line* value, const char* defval,
               int* pstatus)
{
    read_line(pcb, "argv_line", promptline, value, defval, pstatus);
}

void argv_flexp(CommandBlock* pcb, const char* promptline, IO_flexp* value, const char* defval,
                int* pstatus)
{
    read_expression_text(pcb, "argv_flexp", promptline, value, defval, pstatus);
}

void argv_lvexp(CommandBlock* pcb, const char* promptline, IO_lvexp* value, const char* defval,
                int* pstatus)
{
    read_expression_text(pcb, "argv_lvexp", promptline, value, defval, pstatus);
}

void argv_long(CommandBlock* pcb, const char* promptline, IO_long* value, long defval, int* pstatus)
{
    read_value(
        pcb, "argv_long", value, [&] { value->V = defval; }, long_word(value),
        [&] { return GetLong(pcb->infile, &value->V, 1, promptline, value->V); },
        [&] { return long_text(value->V); }, pstatus);
}

void argv_float(CommandBlock* pcb, const char* promptline, IO_float* value, float defval,
                int* pstatus)
{
    const auto same = [](float v) { return v; };
    read_float(pcb, "argv_float", promptline, value, defval, same, same, nullptr, true, pstatus);
}

void argv_dist(CommandBlock* pcb, long RSys, float ROff, float RPs, long USys, float UOff,
               float UPs, const char* promptline, IO_float* value, float defval, int* pstatus)
{
    (void)RSys;
    (void)ROff;
    (void)UOff;
    read_float(
        pcb, "argv_dist", promptline, value, defval, [&](float a) { return (RPs / UPs) * a; },
        [&](float v) { return (UPs / RPs) * v; }, reftostr(USys), RPs != 0.0f && UPs != 0.0f,
        pstatus);
}

void argv_coord(CommandBlock* pcb, long RSys, float ROff, float RPs, long USys, float UOff,
                float UPs, const char* promptline, IO_float* value, float defval, int* pstatus)
{
    (void)RSys;
    read_float(
        pcb, "argv_coord", promptline, value, defval,
        [&](float w) { return (w / UPs - UOff + ROff) * RPs; },
        [&](float v) { return (v / RPs - ROff + UOff) * UPs; }, reftostr(USys),
        RPs != 0.0f && UPs != 0.0f, pstatus);
}

void argv_flag(CommandBlock* pcb, const char* promptline, IO_long* value, long defval, int* pstatus)
{
    const auto ask = [&] {
        std::string answer;
        int status = GetLine(pcb->infile, answer, 1, promptline, value->V ? "TRUE" : "FALSE");
        if (status != Success) return status;
        EditLine(EditFlagAnswer, answer);
        if (answer.size() == 1) {
            switch (answer[0]) {
            case '0':
            case 'f':
            case 'n':
                value->V = 0;
                return int(Success);
            case '1':
            case 't':
            case 'y':
                value->V = 1;
                return int(Success);
            default:
                return int(NoFlag);
            }
        }
        return long_word(value)(answer.c_str());
    };
    // A flag is 0 or 1 whatever number it was given; settled before it is recorded.
    const auto settle = [&] {
        if (value->V) value->V = 1;
        return long_text(value->V);
    };
    read_value(
        pcb, "argv_flag", value, [&] { value->V = defval; }, long_word(value), ask, settle,
        pstatus);
}

void argv_filename(CommandBlock* pcb, const char* promptline, std::span<ImageBlock> ib, int blkno,
                   const char* defval, int* pstatus)
{
    if (blkno < 0 || static_cast<std::size_t>(blkno) >= ib.size())
        input_error_exit("argv_filename", "no such image block");
    read_line(pcb, "argv_filename", promptline, &ib[static_cast<std::size_t>(blkno)].Name, defval,
              pstatus);
    if (*pstatus != Success) return;
    // "name,first,last,inc": the numbers go to the block like those of an option.
    ImageBlock& b = ib[static_cast<std::size_t>(blkno)];
    extract_filenumbers(&b, &b.Name, 1, pstatus);
}

void argv_start(CommandBlock* pcb, int narg)
{
    if (pcb == nullptr || pcb->parg_no == nullptr)
        input_error_exit("argv_start", "no argument index");
    if (pcb->Prompt.I) return;
    pcb->Prompt.V = pcb->argc < *pcb->parg_no + narg + 1 ? 1 : 0;
}

void argv_end(CommandBlock* pcb)
{
    if (pcb == nullptr || pcb->parg_no == nullptr)
        input_error_exit("argv_end", "no argument index");
    ++*pcb->parg_no;
    if (*pcb->parg_no < pcb->argc) {
        const char* name = pcb->MainName ? pcb->MainName : "";
        std::printf("WARNING : %s : Too many arguments\n", name);
        std::printf("Usage: %s %s\n", name, pcb->MainHelp ? pcb->MainHelp : "");
    }
    *pcb->parg_no = pcb->argc;
}

void show_arg_no(const char* RoutineName, CommandBlock* pcb)
{
    std::printf(" %s: argc = %d, arg_no = %d\n", RoutineName ? RoutineName : "", pcb->argc,
                pcb->parg_no ? *pcb->parg_no : 0);
}
