#pragma once
// The texts that the window shows or raises, each once: the error box's and the start-up
// report's, the transcript pane's, the line records' tool tips, the notification's, the host
// box's offers and the window's title. UTF-8 bytes, used exactly as they stand. The captions of
// the controls live in the window's stored description (uDirlako.ui); the socket components'
// texts are the socket layer's (sockerrors.h, status.h).

namespace windowtexts {

// ---- the error box and the start-up report --------------------------------------------------

// What is shown for something thrown that is not of an exception class.
inline constexpr char UnknownError[] = "Unknown error";
// The start-up report's title, and what starts its line on standard error.
inline constexpr char ApplicationError[] = "Application Error";
// The start-up report: the error's class, the program file's name, the message.
inline constexpr char StartupError[] = "Exception %1 in module %2.\n%3";
// The class that the start-up report names for an error not of the program's own classes.
inline constexpr char OtherErrorClass[] = "Exception";

// ---- the transcript pane ----------------------------------------------------------------------

// A line that the pane cannot take.
inline constexpr char InsertionError[] = "RichEdit line insertion error";
// Between a received line's sender and its text.
inline constexpr char FromSeparator[] = " > ";
// The pane's accessible description while lines are undelivered: their count, the last one's
// text, and what became of it (one of the two below).
inline constexpr char UndeliveredLines[] = "Líneas sin entregar: %1. La última: «%2», %3";
inline constexpr char UndeliveredNoReply[] = "sin respuesta";
inline constexpr char UndeliveredFailed[] = "no entregada";

// ---- a line's tool tip ----------------------------------------------------------------------

// A received line: "Recibida: " time "\nDesde: " machine.
inline constexpr char ReceivedAt[] = "Recibida: ";
inline constexpr char ReceivedFrom[] = "\nDesde: ";
// An own line: "Enviada: " time "\nA: " host, a line feed and what became of it.
inline constexpr char SentAt[] = "Enviada: ";
inline constexpr char SentTo[] = "\nA: ";
inline constexpr char UnderWay[] = "Enviándose";
inline constexpr char Delivered[] = "Entregada";
inline constexpr char NoReply[] = "Sin respuesta: la otra máquina cerró sin contestar";
// Followed by the text that the error box showed.
inline constexpr char NotDelivered[] = "No entregada: ";

// ---- the notification -------------------------------------------------------------------------

// The application's name that the notification gives.
inline constexpr char NotificationApplication[] = "Dirlako";
// Between the count of an absence's lines and the newest line's writer.
inline constexpr char LinesLastFrom[] = " líneas, la última de ";
// The captions of its two actions: the window, and a reply to the newest sender.
inline constexpr char OpenCaption[] = "Abrir";
inline constexpr char ReplyCaption[] = "Responder";

// ---- the host box's offers and the window ---------------------------------------------------

// The accessible name of the offers' list.
inline constexpr char OffersName[] = "Máquinas";
// The name that a copy is announced under on the network: login, this, machine.
inline constexpr char OnMachine[] = " en ";
// Around the current user name after the window's caption in its title.
inline constexpr char TitleUserBefore[] = "  <<";
inline constexpr char TitleUserAfter[] = ">>";

} // namespace windowtexts
