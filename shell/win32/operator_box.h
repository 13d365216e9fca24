// The program's questions and warnings to the operator, and whether one waits for an answer.
#pragma once

#include <windows.h>

// A message box over the main window, titled with the program's name; the button pressed.
int askOperator(const char* text, UINT flags);
// True while a box of askOperator, or a dialog marked with QuestionUp, waits for the operator:
// a drop then would load under the question's feet, and a second close waits for its answer.
bool questionOpen();

// Marks a dialog of another kind (the file dialog) as a question while it lives.
class QuestionUp {
  public:
    QuestionUp();
    ~QuestionUp();
    QuestionUp(const QuestionUp&) = delete;
    QuestionUp& operator=(const QuestionUp&) = delete;
};
