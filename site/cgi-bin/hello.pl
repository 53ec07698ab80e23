#!/usr/bin/perl
# A small CGI example: shows what the server told the program about the request.
use strict;
use warnings;

sub escape {
    my ($text) = @_;
    $text =~ s/&/&amp;/g;
    $text =~ s/</&lt;/g;
    $text =~ s/>/&gt;/g;
    $text =~ s/"/&quot;/g;
    return $text;
}

my $method = $ENV{REQUEST_METHOD} // '';
my $query = $ENV{QUERY_STRING} // '';
my $body = '';
if ($method eq 'POST' && ($ENV{CONTENT_LENGTH} // 0) > 0) {
    binmode STDIN;
    read(STDIN, $body, $ENV{CONTENT_LENGTH});
}

print "Content-type: text/html\r\n\r\n";
print "<html><head><title>Hello from CGI</title></head><body>\n";
print "<h1>Hello from CGI</h1>\n";
print "<p>Request method: ", escape($method), "</p>\n";
print "<p>Query string: ", escape($query), "</p>\n";
print "<p>Request body: ", escape($body), "</p>\n" if $method eq 'POST';
print "<p>Server: ", escape($ENV{SERVER_SOFTWARE} // ''), "</p>\n";
print "</body></html>\n";
