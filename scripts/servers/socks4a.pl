#!/usr/bin/perl
# A SOCKS 4 and 4A proxy for the tests, on IO::Socket::Socks (dante refuses
# the 4A form). It listens on 127.0.0.1, connects only to loopback
# addresses, resolves the names 4A clients send, and writes one line per
# request to the log: "4A NAME PORT" or "4 ADDRESS PORT".
#   socks4a.pl PORT LOG
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;
use IO::Socket::Socks qw(:constants $SOCKS_ERROR);
use Socket qw(inet_aton inet_ntoa);

my ($port, $logfile) = @ARGV;
die "usage: socks4a.pl PORT LOG\n" unless $port && $logfile;
$IO::Socket::Socks::SOCKS4_RESOLVE = 1;
my $server = IO::Socket::Socks->new(
  ProxyAddr    => '127.0.0.1',
  ProxyPort    => $port,
  Listen       => 16,
  SocksVersion => 4,
  SocksResolve => 1,
  ReuseAddr    => 1,
) or die "socks4a.pl: $SOCKS_ERROR\n";
$SIG{CHLD} = 'IGNORE';

sub note {
  open(my $log, '>>', $logfile) or return;
  print $log "@_\n";
  close $log;
}

while (1) {
  my $client = $server->accept() or next;
  my $pid = fork();
  if (!defined $pid || $pid) {
    close $client;
    next;
  }
  close $server;
  my $command = $client->command() or exit 0;
  my ($cmd, $host, $dport, $type) = @$command;
  note(($type == ADDR_DOMAINNAME ? '4A' : '4') . " $host $dport");
  my $packed = inet_aton($host);
  my $remote;
  if ($cmd == CMD_CONNECT && $packed && unpack('C', $packed) == 127) {
    $remote = IO::Socket::INET->new(PeerAddr => inet_ntoa($packed), PeerPort => $dport, Timeout => 10);
  }
  unless ($remote) {
    $client->command_reply(REQUEST_FAILED, '0.0.0.0', 0);
    exit 0;
  }
  $client->command_reply(REQUEST_GRANTED, $remote->sockhost, $remote->sockport);
  my $select = IO::Select->new($client, $remote);
  my $open = 2;
  while ($open > 0) {
    my @ready = $select->can_read(60) or last;
    for my $from (@ready) {
      my $to = $from == $client ? $remote : $client;
      my $n = sysread($from, my $buffer, 65536);
      if (!$n) {
        $select->remove($from);
        shutdown($to, 1);
        --$open;
        next;
      }
      my $off = 0;
      while ($off < $n) {
        my $w = syswrite($to, $buffer, $n - $off, $off);
        exit 0 unless defined $w;
        $off += $w;
      }
    }
  }
  exit 0;
}
