      *> COMMONMEMORY: the 577-byte block shared with KAVREN.
      *> Fill the tables, the counts and CHECKPOINT-INTERVAL before
      *> CALL "KAVREN"; KAVREN adds one to POSTED-COUNT per record
      *> it posts and changes nothing else. BINARY items are
      *> big-endian; BINARY rather than COMP, which gcos takes for
      *> packed decimal. The two counts are one byte each in every
      *> dialect: a dialect that stores PIC 9(2) BINARY in two bytes
      *> (ibm, mvs, bs2000, rm, realia, gcos) would move every later
      *> field. A dialect without BINARY-CHAR (cobol85, xopen,
      *> most -strict ones) stops at them; docs/cobol.md gives the
      *> COPY ... REPLACING to use there instead.
       01  COMMONMEMORY EXTERNAL.
           05  TARIFF-TABLE.
               10  TARIFF-ROW OCCURS 5 TIMES.
                   15  TARIFF-CODE          PIC X(3).
                   15  TARIFF-TEXT          PIC X(12).
                   15  BASE-RATE            PIC 9(4) BINARY.
                   15  INCLUDED-MINUTES     PIC 9(9) BINARY.
                   15  OVERAGE-RATE         PIC 9(4) BINARY.
                   15  SURCHARGE-RATE       PIC 9(4) BINARY.
                   15  FLAT-CHARGE          PIC 9(4) BINARY.
                   15  VOLUME-RATE          PIC 9(4) BINARY.
           05  TARIFF-COUNT                 USAGE BINARY-CHAR UNSIGNED.
           05  CDR-COUNT                    USAGE BINARY-CHAR UNSIGNED.
           05  CDR-TABLE.
               10  CDR-ROW OCCURS 8 TIMES.
                   15  CDR-ID               PIC X(10).
                   15  CDR-TEXT-B           PIC X(11).
                   15  CDR-TEXT-C           PIC X(11).
                   15  CDR-TEXT-D           PIC X(14).
                   15  DURATION             PIC 9(9) BINARY.
                   15  CALL-TYPE            PIC X(2).
                   15  SURCHARGE-FLAG       PIC X(1).
           05  CHECKPOINT-INTERVAL          PIC 9(4) BINARY.
           05  POSTED-COUNT                 PIC 9(8) BINARY.
