#!/usr/bin/perl
# Turns zarvscan's --help-all text, in CLI11's layout, into the layout
# help2man reads, for the man page. Written here because help2man reads
# options as "  -x, --long ARG  text" paragraphs and headings as lines ending
# in ":", while CLI11 pads the option column to a fixed width (so a long
# option runs into its text with one space), lists subcommands under one
# heading and puts an "Options:" line inside each.
#
# What comes out:
#   - no text before "Usage:" (the man page's description is its own);
#   - every option on a line of its own, "-x, --long ARG", its text indented
#     on the next lines, with CLI11's range, default, REQUIRED, Needs and
#     Excludes turned into words at the end of the text;
#   - a subsection per subcommand ("zarvscan list:") with its description;
#   - "Exit status:" as a section of its own.
# Anything it does not recognise is an error, so a change of the help text
# that this does not understand stops the build instead of spoiling the page.
use strict;
use warnings;

# usage: help2man-text.pl HELP_TEXT OUTPUT
my ($from, $to) = @ARGV;
die "usage: help2man-text.pl HELP_TEXT OUTPUT\n" unless defined $to;
open(my $fh, '<', $from) or die "help2man-text: $from: $!\n";
my @in = map { s/\s+$//r } <$fh>;
close $fh;
my $text_indent = ' ' x 24;

sub fail { die "help2man-text: line $_[0]: $_[1]\n" }

# "-u,--usb TEXT:VID[:PID] ... Excludes: --net" -> ("-u, --usb VID[:PID]...", notes)
sub option_spec {
    my ($spec, $line) = @_;
    $spec =~ /^((?:-\w,)?--[\w-]+)(.*)$/ or fail($line, "not an option: '$spec'");
    my ($names, $rest) = ($1, $2);
    $names =~ s/,/, /;
    my @notes;
    push @notes, "required" if $rest =~ s/ REQUIRED\b//;
    push @notes, "only with $1" if $rest =~ s/ Needs: (--[\w-]+(?: --[\w-]+)*)//;
    push @notes, "not with $1" if $rest =~ s/ Excludes: (--[\w-]+(?: --[\w-]+)*)//;
    my $many = $rest =~ s/ \.\.\.$//;
    my $arg = '';
    if ($rest =~ s/^ (TEXT|INT|UINT)(?::([^\s=]+)(?: in \[(\S+) - (\S+)\])?)?(?:=(\S+))?$//) {
        my ($type, $name, $lo, $hi, $default) = ($1, $2, $3, $4, $5);
        $arg = ' ' . ($name // $type);
        push @notes, "$lo to $hi" if defined $lo;
        push @notes, "default $default" if defined $default;
    }
    fail($line, "unknown option details '$rest'") if $rest ne '';
    return ("$names$arg" . ($many ? '...' : ''), @notes);
}

my @out;
my ($in_subcommands, $in_exit) = (0, 0);
my $seen_usage = 0;
for (my $i = 0; $i < @in; $i++) {
    my $l = $in[$i];
    my $n = $i + 1;
    if (!$seen_usage) {
        next unless $l =~ /^Usage: /;
        $seen_usage = 1;
        push @out, $l;
        next;
    }
    if ($l eq '') {
        push @out, '' unless @out && $out[-1] eq '';
        next;
    }
    if ($in_exit) {
        push @out, $l;
        next;
    }
    if ($l eq 'Options:') {
        push @out, $l;
        next;
    }
    if ($l eq 'Subcommands:') {
        $in_subcommands = 1;
        next;
    }
    if ($l eq 'Exit status:') {
        push @out, '*Exit status*';
        $in_exit = 1;
        next;
    }
    if ($in_subcommands && $l =~ /^(\w+)$/) {
        # Its description follows, indented by two; then its options.
        my $name = $1;
        my $desc = $in[$i + 1] // '';
        $desc =~ /^  (\S.*)$/ or fail($n + 1, "subcommand $name has no description");
        push @out, "zarvscan $name:", "  $1";
        $i++;
        $i++ if ($in[$i + 1] // '') =~ /^  Options:$/;
        push @out, '';
        next;
    }
    if ($l =~ /^( +)-/) {
        # CLI11's text column is 30 columns past the block's own indent (the
        # block's options are indented by two more); a longer option puts its
        # text on the next line, at that column.
        my $col = length($1) - 2 + 30;
        my $next = $in[$i + 1] // '';
        my ($spec, @text);
        if ($next =~ /^ {$col}\S/) {
            $spec = $l =~ s/^ +//r;
        } elsif (length($l) > $col && substr($l, $col - 1, 1) eq ' ') {
            $spec = substr($l, 0, $col) =~ s/^ +| +$//gr;
            push @text, substr($l, $col);
        } else {
            fail($n, "option without text: '$l'");
        }
        while (($in[$i + 1] // '') =~ /^ {$col}(\S.*)$/) {
            push @text, $1;
            $i++;
        }
        my ($shown, @notes) = option_spec($spec, $n);
        $text[-1] .= ' (' . join('; ', @notes) . ')' if @notes;
        push @out, "  $shown", map { "$text_indent$_" } @text;
        next;
    }
    fail($n, "unexpected line '$l'");
}
fail(scalar @in, "no Usage line") unless $seen_usage;
open(my $oh, '>', $to) or die "help2man-text: $to: $!\n";
print $oh "$_\n" for @out;
close $oh or die "help2man-text: $to: $!\n";
