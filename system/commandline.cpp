/*
 * Walks the line once with a single pointer, first over the program name, then word by word; a
 * zero byte is the only end mark, so one inside the line cuts it short there.
 */
#include "system/commandline.h"

std::vector<QByteArray> SplitCommandLine(const QByteArray& commandLine)
{
    const char* p = commandLine.constData(); // zero-terminated
    std::vector<QByteArray> words;

    // The program name: quotes toggle, nothing is escaped.
    QByteArray name;
    bool inQuotes = false;
    for (; *p != '\0' && (inQuotes || (*p != ' ' && *p != '\t')); ++p) {
        if (*p == '"')
            inQuotes = !inQuotes;
        else
            name += *p;
    }
    words.push_back(name);

    inQuotes = false;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0')
            break;

        QByteArray word;
        for (;;) {
            int slashes = 0;
            while (*p == '\\') {
                ++p;
                ++slashes;
            }
            bool copy = true;
            if (*p == '"') {
                // Three backslashes and a quote: the odd count leaves copy set, 3 / 2 gives one
                // backslash, and the quote is added as text.
                if (slashes % 2 == 0) {
                    if (inQuotes && p[1] == '"')
                        ++p; // "" inside quotes: one literal quote, still quoted
                    else {
                        copy = false;
                        inQuotes = !inQuotes;
                    }
                }
                slashes /= 2;
            }
            // Added before the end test, so that backslashes at the end of a word are kept.
            word.append(slashes, '\\');
            if (*p == '\0' || (!inQuotes && (*p == ' ' || *p == '\t')))
                break;
            if (copy)
                word += *p;
            ++p;
        }
        words.push_back(word);
    }
    return words;
}
