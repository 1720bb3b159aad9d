      *> The example batch: two tariffs and four records (a flat call,
      *> an allowance call, an unknown call type and a volume call),
      *> a checkpoint every two records, 40 records posted before.
           MOVE "ABC" TO TARIFF-CODE(1)
           MOVE "STANDARD"  TO TARIFF-TEXT(1)
           MOVE 1   TO BASE-RATE(1)
           MOVE 2   TO INCLUDED-MINUTES(1)
           MOVE 72  TO OVERAGE-RATE(1)
           MOVE 0   TO SURCHARGE-RATE(1)
           MOVE 150 TO FLAT-CHARGE(1)
           MOVE 0   TO VOLUME-RATE(1)
           MOVE "XYZ" TO TARIFF-CODE(2)
           MOVE "DATA"  TO TARIFF-TEXT(2)
           MOVE 0   TO BASE-RATE(2) INCLUDED-MINUTES(2)
                       OVERAGE-RATE(2) SURCHARGE-RATE(2)
           MOVE 999 TO FLAT-CHARGE(2)
           MOVE 5   TO VOLUME-RATE(2)
           MOVE 2   TO TARIFF-COUNT
           MOVE "ABC0000001" TO CDR-ID(1)
           MOVE 60   TO DURATION(1)
           MOVE "02" TO CALL-TYPE(1)
           MOVE "ABC0000002" TO CDR-ID(2)
           MOVE 125  TO DURATION(2)
           MOVE "01" TO CALL-TYPE(2)
           MOVE "ABC0000003" TO CDR-ID(3)
           MOVE 30   TO DURATION(3)
           MOVE "07" TO CALL-TYPE(3)
           MOVE "XYZ0000004" TO CDR-ID(4)
           MOVE 4000 TO DURATION(4)
           MOVE "03" TO CALL-TYPE(4)
           MOVE 4    TO CDR-COUNT
           MOVE 2    TO CHECKPOINT-INTERVAL
           MOVE 40   TO POSTED-COUNT
