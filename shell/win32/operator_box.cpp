// The program's questions and warnings to the operator, and whether one waits for an answer.
#include "operator_box.h"

#include "shell.h"

namespace {
constexpr const char* BoxTitle = "Virtual VESTRAN";
// Counted, so a box that opens while another is up cannot end the mark of the other.
int openQuestions = 0;
} // namespace

QuestionUp::QuestionUp() {
    ++openQuestions;
}

QuestionUp::~QuestionUp() {
    --openQuestions;
}

int askOperator(const char* text, UINT flags) {
    const QuestionUp up;
    return MessageBoxA(mainWindow, text, BoxTitle, flags);
}

bool questionOpen() {
    return openQuestions > 0;
}
