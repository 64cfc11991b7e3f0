# Tidies what help2man makes of CLI11's help layout; run over help2man's output.

# The help text holds arrows and dashes: tell man's preconv the page is UTF-8.
1i .\\" -*- coding: UTF-8 -*-

# An option's heading is the line after .TP (or .HP, below).
/^\.[TH]P$/{
  N
  # CLI11 leaves a single space after a long option with its default, so help2man takes the
  # description for part of the heading.
  s/^\.HP\n\(\\fB[^ ]*\\fR [A-Z][A-Z_:]*=[^ ]*\) \(.*\)$/.TP\n\1\n\2/
  s/\n\\fB\\-h\\fR,\\-\\-help$/\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR/
  s/ REQUIRED$/ (required)/M
  # NAME=DEFAULT: the name in italics and the default spelled out.
  s/^\(\\fB[^ ]*\\fR\) \([A-Z][A-Z_:]*\)=\([^ ]*\)$/\1 \\fI\2\\fR (default: \3)/M
  s/^\(\\fB[^ ]*\\fR\) \([A-Z][A-Z_:]*\)\( (required)\)\?$/\1 \\fI\2\\fR\3/M
}

# Backquoted words of the help text in bold, *words* in italics.
/^[^.]/{
  s/`\([^`]*\)`/\\fB\1\\fR/g
  s/\*\([A-Za-z]\+\)\*/\\fI\1\\fR/g
}

# The help's closing pointers to the token and dev-cert commands; the description covers them.
/^To mint a connect token: /d
/^For a development certificate (WebTransport, wss:\/\/): /d
