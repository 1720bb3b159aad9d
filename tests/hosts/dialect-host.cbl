      *> Fills every field of COMMONMEMORY by name, shows the block as
      *> KAVDUMP sees it, calls KAVREN and shows the block again. The
      *> same block filled as bytes (bytes_host.cpp) must give the same
      *> output in every dialect. Values fit every field's digits, and
      *> every number has more than one non-zero byte, so a field that
      *> moves, grows or changes byte order changes the dump.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. DIALECT-HOST.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY "COMMONMEMORY.cpy".
       01  KAVREN-STATUS             PIC S9(8) BINARY.
       01  DUMP-NAME                 PIC X(20) VALUE "BLOCK".
       01  ROW-NUMBER                PIC 9(2).
       01  TARIFF-CODES              PIC X(15) VALUE "AAABBBCCCDDDEEE".
       01  FILLER REDEFINES TARIFF-CODES.
           05  CODE-OF               PIC X(3) OCCURS 5 TIMES.
      *>   Record i: its id's prefix picks tariff row i (row 1 for
      *>   "ZZZ"), then its call type and surcharge flag.
       01  CDR-KEYS                  PIC X(48) VALUE
           "AAA01YBBB01NCCC02 DDD03 EEE01YZZZ03 AAA02 BBB07 ".
       01  FILLER REDEFINES CDR-KEYS.
           05  CDR-KEY OCCURS 8 TIMES.
               10  KEY-PREFIX        PIC X(3).
               10  KEY-TYPE          PIC X(2).
               10  KEY-FLAG          PIC X(1).
       PROCEDURE DIVISION.
           PERFORM VARYING ROW-NUMBER FROM 1 BY 1 UNTIL ROW-NUMBER > 5
               MOVE CODE-OF(ROW-NUMBER) TO TARIFF-CODE(ROW-NUMBER)
               MOVE "TARIFF ROW" TO TARIFF-TEXT(ROW-NUMBER)
               COMPUTE BASE-RATE(ROW-NUMBER) = ROW-NUMBER * 256 + 1
               COMPUTE INCLUDED-MINUTES(ROW-NUMBER) =
                   16909060 + ROW-NUMBER
               COMPUTE OVERAGE-RATE(ROW-NUMBER) = ROW-NUMBER * 256 + 2
               COMPUTE SURCHARGE-RATE(ROW-NUMBER) =
                   ROW-NUMBER * 256 + 3
               COMPUTE FLAT-CHARGE(ROW-NUMBER) = ROW-NUMBER * 256 + 4
               COMPUTE VOLUME-RATE(ROW-NUMBER) = ROW-NUMBER * 256 + 5
           END-PERFORM
           MOVE 5 TO TARIFF-COUNT
           PERFORM VARYING ROW-NUMBER FROM 1 BY 1 UNTIL ROW-NUMBER > 8
               MOVE KEY-PREFIX(ROW-NUMBER) TO CDR-ID(ROW-NUMBER)
               MOVE ROW-NUMBER TO CDR-ID(ROW-NUMBER)(9:2)
               MOVE "TEXT B" TO CDR-TEXT-B(ROW-NUMBER)
               MOVE "TEXT C" TO CDR-TEXT-C(ROW-NUMBER)
               MOVE "TEXT D" TO CDR-TEXT-D(ROW-NUMBER)
               COMPUTE DURATION(ROW-NUMBER) =
                   ROW-NUMBER * 16777216 + 65536 + 512 + ROW-NUMBER
               MOVE KEY-TYPE(ROW-NUMBER) TO CALL-TYPE(ROW-NUMBER)
               MOVE KEY-FLAG(ROW-NUMBER) TO SURCHARGE-FLAG(ROW-NUMBER)
           END-PERFORM
           MOVE 8 TO CDR-COUNT
           MOVE 3 TO CHECKPOINT-INTERVAL
           MOVE 99999998 TO POSTED-COUNT
           CALL "KAVDUMP" USING DUMP-NAME
           CALL "KAVREN" USING KAVREN-STATUS
           CALL "KAVDUMP" USING DUMP-NAME
           STOP RUN.
