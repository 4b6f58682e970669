// The text of a message as the search query reads it: what a person sees of the stored body,
// folded so that case and accents do not matter, cut into words.
//
// Folding: Unicode case folding ("Straße" -> "strasse"), then the canonical decomposition with
// every nonspacing mark dropped ("Über" -> "uber"), then the canonical composition again.
// Words: the Unicode word boundaries (ICU's word break iterator) of the folded text; a piece
// between two boundaries is a word when it holds a character that is not a blank, a
// punctuation mark, a control or a format character (so an emoji is a word, a comma is not).
// In scripts written without blanks between words (Chinese, Japanese, Thai, Lao, Khmer,
// Myanmar, Bopomofo) every character is a word of its own, so a run of them is found anywhere
// inside a longer run, as a phrase of single characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace search {

// The text a person sees of a stored body: entities decoded (&amp; &lt; &gt; &quot; &apos;
// &nbsp; and numeric ones; an unknown or unfinished one stays as written) and the client's
// markup left out. Inline tags (a, b, i, s, u, ss, at, font, span) leave nothing behind;
// every other tag stands for a blank, since it separates what it encloses from its
// surroundings (a quotation and the reply after it). A "<" without a ">" after it is text.
std::string VisibleText(std::string_view bodyXml);

// The folded form of a UTF-8 text (malformed bytes read as U+FFFD).
std::string FoldText(std::string_view text);

// The words of a UTF-8 text, each folded, in the order they appear.
std::vector<std::string> FoldedWords(std::string_view text);

// The words of a stored body as the query reads them: FoldedWords(VisibleText(bodyXml)), made
// quickly for a body of plain ASCII without markup or entities. The views point into buffer.
void BodyWords(std::string_view bodyXml, std::string& buffer, std::vector<std::string_view>& out);
std::vector<std::string> BodyWords(std::string_view bodyXml);

// True when word starts with the bytes of prefix (prefixes of folded UTF-8 words are prefixes
// in characters, since both are whole UTF-8).
inline bool WordStartsWith(std::string_view word, std::string_view prefix) {
    return word.size() >= prefix.size() && word.compare(0, prefix.size(), prefix) == 0;
}

// True when words holds phrase's words one after another, each equal to the phrase's word but
// the last, which the text's word only needs to start with. An empty phrase is nowhere.
bool HoldsPhrase(const std::vector<std::string>& words, const std::vector<std::string>& phrase);

}  // namespace search
