// Texts as the service receives them: 8-bit text in the machine's ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace orva::exchange {

// The code pages a machine may choose (HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage "ACP").
// ISO-8859-1 is the default because the decks declare iso-8859-1 and a gateway reads the bytes so.
enum class AnsiCodePage { kIso8859_1 = 28591, kWindows1252 = 1252 };

// The machine's setting; a missing or unknown value is ISO-8859-1.
AnsiCodePage MachineAnsiCodePage();

// UTF-8 to the code page: a character the code page lacks gets its best-fit form (curly quotes
// straight, dashes "-", "..." for the ellipsis) or "?"; malformed UTF-8 bytes become "?".
std::string ToAnsiCodePage(std::string_view utf8, AnsiCodePage code_page);
// The same in the machine's code page.
std::string ToAnsiCodePage(std::string_view utf8);

}  // namespace orva::exchange
