#!/usr/bin/python3
"""Prints the token ids Debian's SentencePiece binding gives for each text.

Usage: encode_reference.py MODEL TEXTS. TEXTS holds one text a line, as the
hex digits of its UTF-8 bytes; each output line holds that text's ids,
separated by spaces.
"""
import sys

import sentencepiece

processor = sentencepiece.SentencePieceProcessor(model_file=sys.argv[1])
with open(sys.argv[2], encoding="ascii") as texts:
    for line in texts:
        text = bytes.fromhex(line.strip()).decode("utf-8")
        print(" ".join(str(i) for i in processor.encode(text)))
