#pragma once
// Script Manager and text utilities over byte strings.

#include <MacTypes.h>

enum : ScriptCode {
    smSystemScript = -1,
    smCurrentScript = -2,
    smRoman = 0,
    smJapanese = 1,
    smTradChinese = 2,
    smKorean = 3,
    smCyrillic = 7,
    smSimpChinese = 25,
    smCentralEuroRoman = 29,
};

typedef char CharByteTable[256];

// The script of the application's text encoding.
ScriptCode GetApplicationScript(void);
// Marks with 1 each byte that starts a two-byte character in the script, 0 the others; false for an unknown
// script (the table is then all zero). smSystemScript and smCurrentScript mean the application's script.
Boolean FillParseTable(CharByteTable table, ScriptCode script);
// Upper-cases len bytes in place: letters of the script's single-byte characters that have an upper-case
// form in the same encoding; two-byte characters are left alone.
void UppercaseText(Ptr textPtr, SInt16 len, ScriptCode script);
void LowercaseText(Ptr textPtr, SInt16 len, ScriptCode script);
// The decimal text of theNum as a length-prefixed string.
void NumToString(SInt32 theNum, Str255 theString);
void StringToNum(ConstStr255Param theString, SInt32* theNum);
