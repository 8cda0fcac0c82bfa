#pragma once
// The exception classes of the program. Every failure is an exception that carries a message
// text (8-bit bytes, shown as they are) and names its class for the start-up error report.

#include <QByteArray>
#include <exception>

class Exception : public std::exception {
public:
    explicit Exception(QByteArray message) : FMessage(std::move(message)) {}
    const QByteArray& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.constData(); }
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    QByteArray FMessage;
};

#define DIRLAKO_EXCEPTION_CLASS(Name, Base)                                   \
    class Name : public Base {                                                \
    public:                                                                   \
        using Base::Base;                                                     \
        const char* ClassName() const noexcept override { return #Name; }     \
    };

// The silent abort class: dropped by the error display without a word.
DIRLAKO_EXCEPTION_CLASS(EAbort, Exception)
// Socket failures, and a cancelled read or write.
DIRLAKO_EXCEPTION_CLASS(ESockError, Exception)
DIRLAKO_EXCEPTION_CLASS(EAbortError, ESockError)
// A line that the transcript pane cannot take.
DIRLAKO_EXCEPTION_CLASS(EOutOfResources, Exception)
// A setting outside its range.
DIRLAKO_EXCEPTION_CLASS(ERangeError, Exception)
// A length field that does not convert to a number.
DIRLAKO_EXCEPTION_CLASS(EConvertError, Exception)

#undef DIRLAKO_EXCEPTION_CLASS
