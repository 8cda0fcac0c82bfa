#pragma once
// Splitting one command line into the words that a started program finds in its argv, by the
// rules of the system's C run-time. The process starter hands the words to execve() as they
// are, so no character in them means anything to a shell.

#include <QByteArray>
#include <vector>

// The rules:
//  - the first word is the program name: it runs up to the first space or tab outside double
//    quotes, the quotes are dropped, and backslashes are plain characters;
//  - after it, spaces and tabs separate words, and double quotes group (a quoted part may sit
//    inside a word, and "" alone is an empty word);
//  - 2n backslashes before a quote give n backslashes and the quote opens or closes a quoted
//    part; 2n+1 backslashes before a quote give n backslashes and a literal quote;
//    backslashes anywhere else are plain characters;
//  - inside a quoted part, "" gives one literal quote and the part stays open (the run-time's
//    rule since 2008; the older one closed the part);
//  - an unclosed quoted part runs to the end of the line.
// The result always holds at least the program name (empty for an empty line).
std::vector<QByteArray> SplitCommandLine(const QByteArray& commandLine);
